// A dry run opens no port: it shows the values the next board would get,
// each patched page before and after with its data sum, and the page counts;
// inspect shows where a template's fields land; a template that cannot be
// used ends the command before anything.
#include <gtest/gtest.h>

#include <sstream>

#include "base/Text.h"
#include "cli/Cli.h"
#include "firmware/FirmwareWriter.h"
#include "protocol/BlcFrame.h"
#include "support/TempDir.h"

namespace kelvo {
namespace {

constexpr const char* Template = R"({"fields": [
  {"name": "serial", "memory": "eeprom", "offset": 0, "type": "u32le", "source": {"counter": "serial", "start": 1000}},
  {"name": "label", "memory": "eeprom", "offset": 40, "type": "ascii", "length": 12, "source": {"format": "KV-{serial:06}"}},
  {"name": "key", "memory": "eeprom", "offset": 56, "type": "hex", "length": 2, "secret": true, "source": {"value": "BEEF"}},
  {"name": "sum", "memory": "eeprom", "offset": 60, "type": "u8", "source": {"sum8": {"from": 0, "to": 60}}}
]})";

struct TDryRun {
  TDryRun() : Context(Out, Err) {
    Context.MakeSerial = []() -> std::unique_ptr<TSerialDevice> {
      ADD_FAILURE() << "a dry run opened a port";
      return nullptr;
    };
    // EEPROM of 40 bytes: the label and what follows lie past its end.
    const std::vector<uint8_t> fw = WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(300, 0x11),
                                                      std::vector<uint8_t>(40, 0x22), {});
    test::WriteFileBytes(Dir.File("fw.fw"), std::string(fw.begin(), fw.end()));
    test::WriteFileBytes(Dir.File("t.json"), Template);
  }
  int operator()(const std::vector<std::string>& args) { return cli::RunKelvo(args, Context); }
  test::TTempDir Dir;
  std::ostringstream Out, Err;
  cli::TCliContext Context;
};

TEST(DryRun, ShowsThePatchedPagesAndOpensNoPort) {
  TDryRun run;
  ASSERT_EQ(run({"upgrade", "--dry-run", "--provision", run.Dir.File("t.json"), "--set", "serial=1042",
                 run.Dir.File("fw.fw")}),
            kelvo::esOk)
      << run.Err.str();
  const std::string out = run.Out.str();
  EXPECT_NE(out.find("Dry run: no port is opened and nothing is reserved.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Values: serial 1042, label KV-001042, key (secret).\n"), std::string::npos) << out;
  // Page 0 holds the serial; page 1 the label (past the section's 40 bytes,
  // so 0xFF between the fields), the key and the sum.
  EXPECT_NE(out.find("  +0000 before 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22 22\n"
                     "  +0000 after  12 04 00 00 22 22 22 22 22 22 22 22 22 22 22 22\n"),
            std::string::npos)
      << out;
  std::vector<uint8_t> page1(32, 0xFF);
  for (size_t i = 0; i < 8; ++i) page1[i] = 0x22;
  const std::string label = "KV-001042";
  std::copy(label.begin(), label.end(), page1.begin() + 8);
  for (size_t i = 8 + label.size(); i < 20; ++i) page1[i] = 0;
  page1[24] = 0xBE;
  page1[25] = 0xEF;
  // The sum of EEPROM bytes 0 to 59 as patched, at 60 (page 1's byte 28).
  unsigned sum = 0x12 + 0x04 + 28 * 0x22;
  for (size_t i = 0; i < 28; ++i) sum += page1[i];
  page1[28] = static_cast<uint8_t>(sum);
  EXPECT_NE(out.find(Format("EEPROM page 1 (offset 32): data sum 0x%04X\n", PageDataSum(page1.data(), 32))),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Pages: flash 2, EEPROM 2, flash_rbf 0; 4 in all, 2 patched.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("BEEF"), std::string::npos) << "a secret value is not shown";
}

TEST(DryRun, TemplatesThatCannotBeUsedEndTheCommand) {
  struct TCase {
    std::vector<std::string> Extra;
    int Status;
    const char* Says;
  } cases[] = {
      {{"--set", "nope=1"}, kelvo::esUsage, "kelvo: --set names no field of the template: nope\n"},
      {{"--set", "serial=4294967296"}, kelvo::esFile,
       "kelvo: Cannot use the template T: the field serial: 4294967296 does not fit a u32le\n"},
  };
  for (const TCase& c : cases) {
    TDryRun run;
    std::vector<std::string> args{"upgrade", "--dry-run", "--provision", run.Dir.File("t.json")};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    args.push_back(run.Dir.File("fw.fw"));
    EXPECT_EQ(run(args), c.Status);
    std::string said = c.Says;
    if (const size_t at = said.find(" T:"); at != std::string::npos) said.replace(at + 1, 1, run.Dir.File("t.json"));
    EXPECT_EQ(run.Err.str().substr(0, said.size()), said);
  }
  TDryRun inspect;
  EXPECT_EQ(inspect({"inspect", inspect.Dir.File("fw.fw"), "--provision", inspect.Dir.File("t.json")}), kelvo::esOk);
  EXPECT_NE(inspect.Out.str().find("  label: EEPROM bytes 40 to 51 (ascii), page 1; past the section's end"),
            std::string::npos)
      << inspect.Out.str();
}

}  // namespace
}  // namespace kelvo
