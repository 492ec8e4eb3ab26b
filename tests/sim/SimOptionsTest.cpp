// The simulator's options: the same number rule as every program (decimal
// unless 0x), each value checked, and a usage error that names the option.
#include "sim/SimOptions.h"

#include <gtest/gtest.h>

namespace kelvo::sim {
namespace {

using TWords = std::vector<std::string>;

// Numbers are decimal unless prefixed with 0x, so "010" is 10, not 8. "0x108x16" splits at the x
// after the hex digits: 0x108 = 264 bytes per page, 16 pages. Both "--opt value" and "--opt=value"
// are read. A fault is a kind, then comma-separated key=value pairs whose numbers follow the same
// rule.
TEST(SimOptions, ValuesAsEveryProgramTakesThem) {
  const TSimArgs a = ParseSimArgs({"--version", "010", "--processing-us=0x10", "--flash", "0x108x16", "--eeprom",
                                   "32x8", "--handshake-baud", "9600", "--strict", "--fault", "nack:page=3,count=0x2",
                                   "--link", "/tmp/p", "--exit-on-restart"});
  EXPECT_EQ(a.Options.Version, 10);
  EXPECT_EQ(a.Options.ProcessingUs, 16u);
  EXPECT_EQ(a.Options.Memories[mFlash].PageSize, 264u);
  EXPECT_EQ(a.Options.Memories[mFlash].PageCount, 16u);
  EXPECT_EQ(a.Options.Memories[mEeprom].PageCount, 8u);
  EXPECT_EQ(a.Options.HandshakeBaud, 9600u);
  EXPECT_TRUE(a.Options.Strict);
  ASSERT_EQ(a.Options.Faults.size(), 1u);
  EXPECT_EQ(a.Options.Faults[0].Page, 3u);
  EXPECT_EQ(a.Options.Faults[0].Count, 2u);
  EXPECT_EQ(a.Link, "/tmp/p");
  EXPECT_TRUE(a.ExitOnRestart);
  // With no arguments the version is 3.
  EXPECT_EQ(ParseSimArgs({}).Options.Version, 3) << "the default";
  // -V asks for the tool's own version, unlike --version, which takes the device's number.
  EXPECT_TRUE(ParseSimArgs({"-V"}).ToolVersion);
  EXPECT_TRUE(ParseSimArgs({"--help"}).Help);
}

// Says is a substring of the message, so several rows check only the option's name. A count that
// is too large ("264x99999999") gives the same SIZExCOUNT message as a missing count.
TEST(SimOptions, WrongValuesAreUsageErrorsNamingTheOption) {
  const struct {
    TWords Words;
    const char* Says;
  } cases[] = {
      {{"--version", "256"}, "--version takes a number from 0 to 255, not '256'"},
      {{"--version", "-1"}, "--version"},
      {{"--processing-us", "abc"}, "--processing-us takes a number from 0 to 4294967295, not 'abc'"},
      {{"--page-baud", "9600x"}, "--page-baud"},
      {{"--flash", "264"}, "--flash takes SIZExCOUNT"},
      {{"--flash", "264x99999999"}, "--flash takes SIZExCOUNT"},
      {{"--fault", "late:delay=ten"}, "needs a number"},
      {{"--fault", "melt"}, "unknown fault 'melt'"},
      {{"--unknown"}, "unknown option --unknown"},
      {{"stray"}, "unexpected argument stray"},
  };
  for (const auto& c : cases) {
    try {
      ParseSimArgs(c.Words);
      // Reaching this line means ParseSimArgs accepted the words, which fails the row and names
      // its first word.
      ADD_FAILURE() << c.Words[0];
    } catch (const args::EUsage& e) {
      // Only args::EUsage is caught; any other exception escapes and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kelvo::sim
