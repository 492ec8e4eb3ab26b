// Each board's own values in a run: reserved before the first page, written
// into the device's pages, logged on one line, carried by the JSON start
// event, kept in the record and settled with the board's result; a counter
// that has run out ends the run before the board is touched (exit 12); the
// options that cannot hand out numbers once are refused before anything.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "cli/Cli.h"
#include "firmware/FirmwareWriter.h"
#include "records/RecordStore.h"
#include "support/TempDir.h"
#include "support/VirtualRig.h"

namespace kelvo {
namespace {

using TJson = nlohmann::json;

std::string TemplateText(uint64_t end) {
  return R"({"fields": [
  {"name": "serial", "memory": "eeprom", "offset": 0, "type": "u32le",
   "source": {"counter": "serial", "start": 1000, "end": )" +
         std::to_string(end) + R"(}},
  {"name": "label", "memory": "eeprom", "offset": 40, "type": "ascii", "length": 12, "source": {"format": "KV-{serial:06}"}},
  {"name": "key", "memory": "eeprom", "offset": 56, "type": "hex", "length": 2, "secret": true, "source": {"value": "BEEF"}},
  {"name": "sum", "memory": "eeprom", "offset": 60, "type": "u8", "source": {"sum8": {"from": 0, "to": 60}}}
]})";
}

// A line with a board on it, and the files a run takes; each run its own
// board, all sharing the folder (and so the store).
struct TBoard {
  explicit TBoard(const test::TTempDir& dir) : Dir(dir), Context(Out, Err) {
    Context.MakeSerial = [this] { return std::make_unique<sim::TVirtualSerialDevice>(Line.Device, Line.Clock); };
    Context.Clock = &Line.Clock;
  }
  int operator()(std::vector<std::string> args) {
    args.push_back(Dir.File("fw.fw"));
    return cli::RunKelvo(args, Context);
  }
  const test::TTempDir& Dir;
  test::TVirtualLine Line;
  std::ostringstream Out, Err;
  cli::TCliContext Context;
};

struct ProvisionRun : ::testing::Test {
  ProvisionRun() {
    const std::vector<uint8_t> fw = WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(300, 0x11),
                                                      std::vector<uint8_t>(40, 0x22), {});
    test::WriteFileBytes(Dir.File("fw.fw"), std::string(fw.begin(), fw.end()));
    test::WriteFileBytes(Dir.File("t.json"), TemplateText(1001));
  }
  std::vector<TRecord> Records() {
    std::string reason;
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(Dir.File("line.db"), {}, reason);
    std::vector<TRecord> records;
    EXPECT_TRUE(store && store->Read({}, records)) << reason;
    return records;
  }
  test::TTempDir Dir;
};

TEST_F(ProvisionRun, TheBoardsValuesAreWrittenLoggedRecordedAndSettled) {
  const std::vector<std::string> args = {"upgrade", "-p", "COM3", "--provision", Dir.File("t.json"),
                                         "--results", Dir.File("line.db"), "--spool", Dir.File("spool.db")};
  TBoard first(Dir);
  std::vector<std::string> json = args;
  json.push_back("--json");
  ASSERT_EQ(first(json), kelvo::esOk) << first.Err.str();
  const TJson start = TJson::parse(first.Out.str().substr(0, first.Out.str().find('\n')));
  ASSERT_EQ(start["event"], "start");
  const TJson values = start["values"];
  EXPECT_EQ(values["serial"], "1000");
  EXPECT_EQ(values["label"], "KV-001000");
  EXPECT_EQ(values["key"].get<std::string>().rfind("sha256:", 0), 0u) << "a secret only by its hash: " << values;
  EXPECT_EQ(values["key"].get<std::string>().size(), 15u);
  // What the device holds: the serial, the label past the section's end, the
  // key and the low byte of the sum of the bytes before it.
  const std::vector<uint8_t> eeprom = first.Line.Device.WrittenMemory(sim::mEeprom);
  ASSERT_EQ(eeprom.size(), 64u);
  EXPECT_EQ(std::vector<uint8_t>(eeprom.begin(), eeprom.begin() + 4), (std::vector<uint8_t>{0xE8, 0x03, 0, 0}));
  EXPECT_EQ(std::string(eeprom.begin() + 40, eeprom.begin() + 49), "KV-001000");
  EXPECT_EQ(eeprom[56], 0xBE);
  unsigned sum = 0;
  for (size_t i = 0; i < 60; ++i) sum += eeprom[i];
  EXPECT_EQ(eeprom[60], sum & 0xFF);
  EXPECT_EQ(values["sum"], std::to_string(sum & 0xFF));

  TBoard second(Dir);
  ASSERT_EQ(second(args), kelvo::esOk) << second.Err.str();
  const std::string line = "Serial 1001, label KV-001001, key " + values["key"].get<std::string>() + ", sum ";
  EXPECT_NE(second.Out.str().find("FlashRbf page size: 264.\n" + line), std::string::npos)
      << "the values on one line before the first page:\n" << second.Out.str();

  // The counter's end: the third board is not touched.
  TBoard third(Dir);
  EXPECT_EQ(third(args), kelvo::esNoValues);
  EXPECT_EQ(third.Err.str(),
            "kelvo: no values for the board on COM3: the counter serial has no numbers left (end 1001); it was not "
            "touched\n");
  EXPECT_TRUE(third.Line.Device.Records().empty()) << "not one byte sent";

  const std::vector<TRecord> records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(TJson::parse(records[0].Values), values) << "the record holds what the start event said";
  EXPECT_EQ(TJson::parse(records[1].Values)["serial"], "1001");
  EXPECT_EQ(records[2].Result, "no board values");
  EXPECT_EQ(records[2].Exit, kelvo::esNoValues);
  EXPECT_EQ(records[2].Values, "");
}

TEST_F(ProvisionRun, OptionsThatCannotHandOutNumbersOnceAreRefused) {
  const std::string t = Dir.File("t.json");
  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  } cases[] = {
      {{"--provision", t}, "the template's field serial takes its values from a counter, handed out once through "
                           "--results: a database (.db, odbc:), not none"},
      {{"--provision", t, "--results", Dir.File("line.csv")},
       "the template's field serial takes its values from a counter, handed out once through --results: a database "
       "(.db, odbc:), not a CSV file"},
      {{"--provision", t, "--results", Dir.File("line.db"), "--station", "--board", "B-1"},
       "--board names one board, and a station serves many: name each with --board-from-stdin"},
      {{"--board-from-stdin"}, "--board-from-stdin names a station's boards one after another: it needs --station"},
      {{"--station", "--board-from-stdin", "--board", "B-1"}, "--board and --board-from-stdin exclude each other"},
      {{"--wait-values", "10"}, "--wait-values waits for a --provision template's values"},
      {{"--lease", "8"}, "--lease leases the numbers of a --provision template's counters and lists"},
  };
  for (const TCase& c : cases) {
    TBoard board(Dir);
    std::vector<std::string> args = {"upgrade", "-p", "COM3"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    EXPECT_EQ(board(args), kelvo::esUsage) << c.Says;
    EXPECT_EQ(board.Err.str(), std::string("kelvo: ") + c.Says + "\nTry 'kelvo --help'.\n");
    EXPECT_TRUE(board.Line.Device.Records().empty());
  }
  // A value given for the counter's field needs no store.
  TBoard given(Dir);
  EXPECT_EQ(given({"upgrade", "-p", "COM3", "-q", "--provision", t, "--set", "serial=77"}), kelvo::esOk) << given.Err.str();
  EXPECT_EQ(given.Line.Device.WrittenMemory(sim::mEeprom)[0], 77);
}

}  // namespace
}  // namespace kelvo
