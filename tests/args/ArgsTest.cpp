// The option library every program reads its arguments with: shell habits,
// one number rule, options read back only through their declarations.
#include "args/Args.h"

#include <gtest/gtest.h>

#include "base/Text.h"

namespace kelvo::args {
namespace {

// Port has a long name, a short name, a value name and help text; Count has no short name; Quiet
// takes no value, so "--quiet=1" is refused below; Other is in no command's table, so asking a
// parse about it throws.
const TOption Port{"--port", "-p", "PORT", "the port"};
const TOption Count{"--count", nullptr, "N", "how many"};
const TOption Quiet{"--quiet", "-q", nullptr, "no lines"};
const TOption Other{"--other", nullptr, nullptr, "declared by no command"};
// The table's option list decides which options Parse accepts and the order that OptionWords and
// the help list them in.
const TCommandTable Command{"try", "FILE", "a command", "What it does.", {&Port, &Count, &Quiet}};

TEST(Args, OptionsAsShellsHaveThem) {
  // "--" ends option reading, so "-file" after it is the FILE operand that One("file") returns;
  // "-p a" and "--port=b" both add a value to Port.
  const TParsed p = Parse({"try", "-p", "a", "--port=b", "-q", "--", "-file"}, Command);
  EXPECT_EQ(p.All(Port), (std::vector<std::string>{"a", "b"}));
  // With two values given, Value returns the last one, "b"; All keeps both in the order given.
  EXPECT_EQ(p.Value(Port), "b");
  EXPECT_TRUE(p.Has(Quiet));
  EXPECT_FALSE(p.Has(Count));
  EXPECT_EQ(p.Value(Count, "none"), "none");
  EXPECT_EQ(p.One("file"), "-file");
  // An option the command does not declare is a slip of the program, not of the user.
  EXPECT_THROW(p.Has(Other), std::logic_error);
  // The four refusals are an undeclared long option, a value given to a flag, a value option at
  // the end with nothing after it, and an unknown short name; bad[1] names the failing case.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"try", "--unknown"}, {"try", "--quiet=1"}, {"try", "--port"}, {"try", "-x"}})
    EXPECT_THROW(Parse(bad, Command), EUsage) << bad[1];
  EXPECT_TRUE(AsksForHelp({"try", "-p", "a", "--help"}));
  // After "--", "--help" is an operand and not a request for help.
  EXPECT_FALSE(AsksForHelp({"try", "--", "--help"}));
}

TEST(Args, NumbersAreDecimalUnlessWrittenInHex) {
  struct TCase {
    const char* Text;
    bool Ok;
    uint64_t Value;
  };
  // Leading zeros stay decimal ("010" is 10, not octal 8), and hex needs 0x or 0X with digits of
  // either case. Signs, exponents, empty text and a bare "0x" are refused. UINT64_MAX is accepted
  // and one more is refused, and a 21-digit text is refused even though its value is only 1.
  for (const TCase& c : {TCase{"010", true, 10}, TCase{"0", true, 0}, TCase{"0x10", true, 16}, TCase{"0XfF", true, 255},
                         TCase{"264", true, 264}, TCase{"-1", false, 0}, TCase{"+5", false, 0}, TCase{"0x", false, 0},
                         TCase{"", false, 0}, TCase{"1e3", false, 0}, TCase{"99999999999999999999", false, 0},
                         TCase{"18446744073709551615", true, UINT64_MAX}, TCase{"18446744073709551616", false, 0},
                         TCase{"000000000000000000001", false, 0}, TCase{"0x10000000000000000", false, 0}}) {
    uint64_t value = 0;
    EXPECT_EQ(ParseNumber(c.Text, value), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(value, c.Value) << c.Text;
    }
  }
  // An option's number: the same rule, its range, and the option named when it is wrong.
  EXPECT_EQ(Parse({"try", "--count", "010"}, Command).Number(Count, 1, 10), 10u);
  // 0xA is 10, and the top of the range 1 to 10 is accepted.
  EXPECT_EQ(Parse({"try", "--count", "0xA"}, Command).Number(Count, 1, 10), 10u);
  // The fourth argument is what Number returns when the option was not given.
  EXPECT_EQ(Parse({"try"}, Command).Number(Count, 1, 10, 7), 7u);
  // 0 and 11 fall just outside the range, and " 5" shows that leading space is not skipped; each
  // case must throw EUsage with the same message.
  for (const char* text : {"0", "11", "abc", "", "-1", " 5"}) {
    try {
      Parse({"try", "--count", text}, Command).Number(Count, 1, 10);
      ADD_FAILURE() << text;
    } catch (const EUsage& e) {
      EXPECT_EQ(std::string(e.what()), std::string("--count takes a number from 1 to 10, not '") + text + "'");
    }
  }
}

TEST(Args, HelpHasEveryOptionInAColumnOfItsOwn) {
  const std::string help = CommandHelp("kelvo try", Command);
  // rfind(..., 0) == 0 checks that the help starts with this usage line.
  EXPECT_EQ(help.rfind("usage: kelvo try [OPTIONS] FILE\nWhat it does.\n\noptions:\n", 0), 0u) << help;
  // Value names are padded so every help text starts in the same column, and an option without a
  // short name gets spaces where "-p, " would be.
  EXPECT_NE(help.find("  -p, --port PORT         the port\n"), std::string::npos) << help;
  EXPECT_NE(help.find("      --count N           how many\n"), std::string::npos) << help;
  // OptionWords gives each option's long name and then its short name, in table order.
  EXPECT_EQ(OptionWords(Command), "--port -p --count --quiet -q");
  // RoffOption writes hyphens as \-, option names in bold with \fB, and the value name in italics
  // with \fI.
  EXPECT_EQ(RoffOption(Port), ".TP\n\\fB\\-p\\fR, \\fB\\-\\-port\\fR \\fIPORT\\fR\nthe port\n");
}

}  // namespace
}  // namespace kelvo::args
