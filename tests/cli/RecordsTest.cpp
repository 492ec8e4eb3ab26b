// What a production line writes beside its devices (the results file, the
// logs, the trace) is checked before any device is touched, never silently
// lost, and never written over the file to be sent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <sstream>

#include "cli/Cli.h"
#include "line/Line.h"
#include "records/RecordStore.h"
#include "records/ResultsFile.h"
#include "base/Text.h"
#include <nlohmann/json.hpp>
#include "base/FileAccess.h"
#include "base/FileOwner.h"
#include "firmware/FirmwareWriter.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "support/VirtualRig.h"

namespace kelvo {
namespace {

using TLines = std::vector<std::string>;

struct TRun {
  explicit TRun(sim::TDeviceOptions options = {}, TPortNaming naming = pnComNumber)
      : Line(std::move(options)), Context(Out, Err) {
    Context.MakeSerial = [this, naming] {
      auto serial = std::make_unique<sim::TVirtualSerialDevice>(Line.Device, Line.Clock, naming);
      serial->Paths.insert({"/dev/x/y", "/dev/x_y"});
      return serial;
    };
    Context.Clock = &Line.Clock;
    Context.Stop = &Stop;
    // The test server's password reaches the command as a line's would.
    Context.Environment = [](const char* name) {
      return std::string(name) == "KELVO_RESULTS_PASSWORD" ? test::TestServerPassword() : std::string();
    };
    // A station that never ends would hang the test: a minute of virtual time is its most.
    Line.Clock.AfterSleep = [this](uint32_t now) {
      if (now > 60000) Stop.Request();
    };
  }
  int operator()(const std::vector<std::string>& args) { return cli::RunKelvo(args, Context); }
  test::TVirtualLine Line;
  TStopRequest Stop;
  std::ostringstream Out, Err;
  cli::TCliContext Context;
};

std::string WriteFw(const test::TTempDir& dir, const std::vector<uint8_t>& bytes, const char* name = "fw.fw") {
  test::WriteFileBytes(dir.File(name), std::string(bytes.begin(), bytes.end()));
  return dir.File(name);
}

std::vector<uint8_t> Sample() { return WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(700, 0x11), {1, 2, 3}, {}); }

TEST(Records, TheResultsFileHasOneHeaderAndAWholeRecordPerRun) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample()), results = dir.File("line.csv");
  for (int i = 0; i < 2; ++i) {
    TRun run;
    EXPECT_EQ(run({"upgrade", "-q", "-p", "COM3", "--results", results, fw}), kelvo::esOk);
  }
  const TLines lines = test::SplitLines(test::ReadFileBytes(results));
  ASSERT_EQ(lines.size(), 3u) << "the header once, then a record a run";
  EXPECT_EQ(lines[0], TResultsFile::Header);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), std::count(lines[0].begin(), lines[0].end(), ','))
        << "a field under each column: " << lines[i];
    EXPECT_NE(lines[i].find(",COM3,upgrade," + fw + ","), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(",3,completed,0,"), std::string::npos) << "the protocol version the handshake read";
  }
}

// Another program that holds the results file's lock holds neither a stop
// nor the run's end for ever: the wait is bounded and sees the stop, the
// record that could not be written is said, and the run keeps its own result.
TEST(Records, ALockHeldElsewhereIsWaitedForWithinABound) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample()), results = dir.File("line.csv");
  struct TCase {
    const char* Name;
    bool HasHeader;       // the file was begun before (else the header waits for the lock)
    const char* Port;
    bool StopMeanwhile;   // a stop comes while the lock is waited for
    int Status;
    std::string Err;
  };
  const std::string cannot = "kelvo: cannot write the results file " + results + ": ";
  for (const TCase& c :
       {TCase{"a new file", false, "COM3", false, kelvo::esRecords, cannot + "another program held its lock for 0.3 s\n"},
        TCase{"after a run", true, "COM3", false, kelvo::esRecords, cannot + "another program held its lock for 0.3 s\n"},
        TCase{"after a run that failed", true, "COM9", false, kelvo::esPort, ""},
        TCase{"a stop meanwhile", true, "COM9", true, kelvo::esPort, ""}}) {
    std::filesystem::remove(results);
    if (c.HasHeader) test::WriteFileBytes(results, std::string(TResultsFile::Header) + "\n");
    else test::WriteFileBytes(results, "");
    TFileOwner other(std::fopen(results.c_str(), "ab"));
    const TFileLock held(other.get());
    ASSERT_TRUE(held.Held());
    TRun run;
    run.Context.RecordLockWaitMs = c.StopMeanwhile ? 60000 : 300;
    std::thread stopper;
    if (c.StopMeanwhile)
      stopper = std::thread([&run] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        run.Stop.Request();
      });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"upgrade", "-q", "-p", c.Port, "--results", results, fw}), c.Status) << c.Name << run.Err.str();
    if (stopper.joinable()) stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.Name;
    const std::string err = run.Err.str();
    if (!c.Err.empty()) {
      EXPECT_EQ(err, c.Err) << c.Name;
    } else {
      EXPECT_NE(err.find(cannot), std::string::npos) << c.Name << ": said " << err;
    }
    EXPECT_EQ(test::ReadFileBytes(results), c.HasHeader ? std::string(TResultsFile::Header) + "\n" : "") << c.Name;
    if (!c.HasHeader) {
      EXPECT_TRUE(run.Line.Device.Records().empty()) << c.Name << ": nothing touched";
    }
  }
}

// kelvo records over a fixture of known attempts, in each kind of store: the
// summary's yield (boards whose last attempt completed) and first-pass yield
// (boards whose first did) differ; the table fits 80 columns; CSV has the
// header's columns; JSON is one object a line; an import twice stores once.
TEST(Records, ListedAndSummedUpFromEveryKindOfStore) {
  test::TTempDir dir;
  struct TAttempt {
    const char* Board;
    const char* Lot;
    const char* Result;
  };
  const TAttempt attempts[] = {{"A", "7", "port gone"},  {"B", "7", "completed"},          {"A", "7", "completed"},
                               {"C", "8", "transfer failed"}, {"D", "8", "completed"}, {"C", "8", "no boot loader answer"}};
  std::vector<std::string> targets{dir.File("line.csv"), dir.File("line.db")};
  if (test::HasTestServer()) targets.push_back(test::TestServerTarget());
  for (const std::string& target : targets) {
    const std::string& kind = target;
    {
      std::string reason;
      TStoreOptions options;
      options.Password = test::TestServerPassword();
      const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
      ASSERT_NE(store, nullptr) << reason;
      int second = 0;
      for (const TAttempt& a : attempts) {
        TRecord r;
        r.Id = NewRecordId();
        r.Time = Format("2026-12-13T08:00:%02dZ", second++);
        r.Port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
        r.Operation = "upgrade";
        r.Board = a.Board;
        r.Lot = a.Lot;
        r.Result = a.Result;
        r.Station = "bench-3";
        ASSERT_TRUE(store->Write(r)) << store->Failure();
      }
    }
    TRun summary;
    EXPECT_EQ(summary({"records", target, "--summary", "--format", "csv"}), kelvo::esOk) << summary.Err.str();
    EXPECT_EQ(summary.Out.str(),
              "records,attempts,boards,yield,first_pass_yield,failures\n"
              "all,6,4,75.0 %,50.0 %,no boot loader answer 1; port gone 1; transfer failed 1\n")
        << kind;
    TRun byLot;
    EXPECT_EQ(byLot({"records", target, "--summary", "--by", "lot", "--format", "csv"}), kelvo::esOk);
    EXPECT_EQ(test::SplitLines(byLot.Out.str()),
              (TLines{"lot,attempts,boards,yield,first_pass_yield,failures", "7,3,2,100.0 %,50.0 %,port gone 1",
                      "8,3,2,50.0 %,50.0 %,no boot loader answer 1; transfer failed 1"}))
        << kind;
    TRun table;
    EXPECT_EQ(table({"records", target, "--format", "table", "--lot", "8"}), kelvo::esOk);
    const TLines rows = test::SplitLines(table.Out.str());
    ASSERT_EQ(rows.size(), 4u) << table.Out.str();
    EXPECT_EQ(rows[1].rfind("2026-12-13T08:00:05Z", 0), 0u) << "newest first: " << rows[1];
    for (const std::string& row : rows) EXPECT_LE(row.size(), 80u) << row;
    TRun csv;
    EXPECT_EQ(csv({"records", target, "--format", "csv", "--result", "completed"}), kelvo::esOk);
    const TLines lines = test::SplitLines(csv.Out.str());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], TResultsFile::Header);
    TRun json;
    EXPECT_EQ(json({"records", target, "--format", "json", "--board", "C"}), kelvo::esOk);
    const TLines objects = test::SplitLines(json.Out.str());
    ASSERT_EQ(objects.size(), 2u);
    for (const std::string& object : objects) {
      const nlohmann::json parsed = nlohmann::json::parse(object);
      EXPECT_EQ(parsed["board"], "C");
      EXPECT_EQ(parsed["exit"], 0);
    }
  }
  // A results file of an older kelvo (its 13 columns) imported twice into a database: stored once.
  test::WriteFileBytes(dir.File("old.csv"),
                       "time,port,operation,file,file_crc32,protocol_version,result,exit,duration_ms,retries,"
                       "reconnects,file_sha256,signed_by\n"
                       "2026-01-02T03:04:05Z,COM3,upgrade,\"a,b.fw\",0A1B2C3D,3,completed,0,6100,0,0,abc,\n");
  std::vector<std::string> into{dir.File("old.db")};
  if (test::HasTestServer()) into.push_back(test::TestServerTarget());
  for (const std::string& target : into) {
    for (int i = 0; i < 2; ++i) {
      TRun import;
      EXPECT_EQ(import({"records", "import", dir.File("old.csv"), target}), kelvo::esOk) << import.Err.str();
    }
    TRun imported;
    EXPECT_EQ(imported({"records", target, "--format", "csv"}), kelvo::esOk);
    const TLines lines = test::SplitLines(imported.Out.str());
    ASSERT_EQ(lines.size(), 2u) << imported.Out.str();
    EXPECT_EQ(lines[1].rfind("2026-01-02T03:04:05Z,COM3,upgrade,\"a,b.fw\",0A1B2C3D,3,completed,0,6100,0,0,abc,,,", 0),
              0u)
        << lines[1];
  }
}

// A board is counted by its identity (its name, or the serial a run gave
// it), else by station, port and number: two stations' first boards on
// their /dev/ttyUSB0 are two boards, a repaired board is one. A record's
// values are a JSON object, null when it has none.
TEST(Records, BoardsAreCountedByWhoTheyAre) {
  test::TTempDir dir;
  std::vector<std::string> targets{dir.File("line.csv"), dir.File("line.db")};
  if (test::HasTestServer()) targets.push_back(test::TestServerTarget());
  for (const std::string& target : targets) {
    {
      std::string reason;
      TStoreOptions options;
      options.Password = test::TestServerPassword();
      const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
      ASSERT_NE(store, nullptr) << reason;
      const struct {
        const char *Station, *Port, *Board, *Result, *Values;
      } attempts[] = {{"bench-1", "/dev/ttyUSB0 #1", "", "completed", ""},
                      {"bench-2", "/dev/ttyUSB0 #1", "", "transfer failed", ""},
                      {"bench-1", "/dev/ttyUSB1 #4", "1007", "transfer failed", R"({"serial":"1007"})"},
                      {"bench-2", "/dev/ttyUSB0", "1007", "completed", R"({"serial":"1007"})"}};
      int second = 0;
      for (const auto& a : attempts) {
        TRecord r;
        r.Id = NewRecordId();
        r.Time = Format("2026-12-13T08:00:%02dZ", second++);
        r.Station = a.Station;
        r.Port = a.Port;
        r.Board = a.Board;
        r.Result = a.Result;
        r.Values = a.Values;
        ASSERT_TRUE(store->Write(r)) << store->Failure();
      }
    }
    TRun summary;
    EXPECT_EQ(summary({"records", target, "--summary", "--format", "csv"}), kelvo::esOk) << summary.Err.str();
    EXPECT_EQ(test::SplitLines(summary.Out.str())[1], "all,4,3,66.7 %,33.3 %,transfer failed 2") << target;
    TRun json;
    EXPECT_EQ(json({"records", target, "--format", "json"}), kelvo::esOk);
    const TLines objects = test::SplitLines(json.Out.str());
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(objects[0])["board_values"], nlohmann::json({{"serial", "1007"}})) << target;
    EXPECT_TRUE(nlohmann::json::parse(objects[3])["board_values"].is_null()) << objects[3];
    // A board's attempts by any of its values, or by its identity.
    for (const std::vector<std::string>& filter : {std::vector<std::string>{"--value", "serial=1007"},
                                                   std::vector<std::string>{"--board", "1007"}}) {
      std::vector<std::string> args{"records", target, "--format", "csv"};
      args.insert(args.end(), filter.begin(), filter.end());
      TRun found;
      EXPECT_EQ(found(args), kelvo::esOk) << found.Err.str();
      EXPECT_EQ(test::SplitLines(found.Out.str()).size(), 3u) << target << " " << filter[0];
    }
    TRun none;
    EXPECT_EQ(none({"records", target, "--format", "csv", "--value", "serial=100"}), kelvo::esOk);
    EXPECT_EQ(test::SplitLines(none.Out.str()).size(), 1u) << "a value whole, not a part of one";
    EXPECT_EQ(none({"records", target, "--value", "serial"}), kelvo::esUsage);
  }
}

// What kelvo records is given is read as what it is: a moment that is none
// is a usage error, never a text compared with the records' times; a
// results file with a line cut short imports nothing, saying where.
TEST(Records, MomentsAndImportsAreReadWholeOrRefused) {
  test::TTempDir dir;
  const std::string target = dir.File("line.db");
  {
    std::string reason;
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, TStoreOptions(), reason);
    ASSERT_NE(store, nullptr) << reason;
    for (const char* time : {"2026-12-13T07:59:59Z", "2026-12-13T08:00:00Z", "2026-12-14T00:00:00Z"}) {
      TRecord r;
      r.Id = NewRecordId();
      r.Time = time;
      r.Result = "completed";
      ASSERT_TRUE(store->Write(r));
    }
  }
  struct TCase {
    std::vector<std::string> Filter;
    size_t Records;  // 0: refused as a usage error
  } cases[] = {
      {{"--since", "2026-12-13T08:00:00Z"}, 2},
      {{"--since", "2026-12-13T08:00Z"}, 2},
      {{"--since", "2026-12-13", "--until", "2026-12-14"}, 2},
      {{"--until", "2026-12-13T08:00:00Z"}, 1},
      {{"--since", "2026-12-13T8:00:00Z"}, 0},
      {{"--since", "yesterday"}, 0},
      {{"--until", "2026-13-01"}, 0},
      {{"--until", "2026-12-13T08:00:00+01:00"}, 0},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args{"records", target, "--format", "csv"};
    args.insert(args.end(), c.Filter.begin(), c.Filter.end());
    TRun run;
    if (!c.Records) {
      EXPECT_EQ(run(args), kelvo::esUsage) << c.Filter[1];
      TRun none;
      args[1] = dir.File("none.db");
      EXPECT_EQ(none(args), kelvo::esUsage);
      EXPECT_FALSE(std::filesystem::exists(dir.File("none.db"))) << "a usage error makes no store";
      EXPECT_NE(run.Err.str().find("takes a day (2026-12-13) or a moment in UTC (2026-12-13T08:00:00Z), not '" +
                                   c.Filter[1] + "'"),
                std::string::npos)
          << run.Err.str();
      continue;
    }
    EXPECT_EQ(run(args), kelvo::esOk) << run.Err.str();
    EXPECT_EQ(test::SplitLines(run.Out.str()).size(), c.Records + 1) << c.Filter[1];
  }
  const std::string header = "time,port,operation,file,file_crc32,protocol_version,result,exit\n";
  const std::string whole = "2026-01-02T03:04:05Z,COM3,upgrade,a.fw,0A1B2C3D,3,completed,0\n";
  for (const auto& [text, why] :
       {std::pair<std::string, std::string>{header + whole + "2026-01-02T03:05:05Z,COM3,upgrade,a.fw,0A1B2C3D,3,compl",
                                            "line 3 has 7 fields where its header has 8"},
        {header + whole + "2026-01-02T03:05:05Z,COM3,upgrade,a.fw,0A1B2C3D,3,done,0\n",
         "line 3 has a result kelvo does not know: 'done'"}}) {
    test::WriteFileBytes(dir.File("torn.csv"), text);
    TRun import;
    EXPECT_EQ(import({"records", "import", dir.File("torn.csv"), dir.File("torn.db")}), kelvo::esFile);
    EXPECT_EQ(import.Err.str(), "kelvo: Cannot read the results " + dir.File("torn.csv") + ": " + why + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("torn.db"))) << "nothing imported";
  }
}

// Nothing the command writes may land on the file to be sent, and a call
// that is refused leaves nothing behind.
TEST(Records, RefusedBeforeAnythingIsWritten) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample()), results = dir.File("line.csv");
  const std::string bytes = test::ReadFileBytes(fw);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"upgrade", "-p", "COM3", "--trace", fw, fw},
        {"upgrade", "-p", "COM3", "--results", fw, fw},
        {"upgrade", "-p", "COM3", "--results", results, "--json", "--quiet", fw},
        {"fonts", "-p", "COM3", "--results", results, "--speed", "fast", fw}}) {
    TRun run;
    EXPECT_EQ(run(args), kelvo::esUsage) << args[4];
    EXPECT_EQ(test::ReadFileBytes(fw), bytes) << "the file to be sent is as it was";
    EXPECT_FALSE(std::filesystem::exists(results)) << "a usage error creates no results file";
    EXPECT_TRUE(run.Line.Device.Records().empty()) << "no device touched";
  }
}

// A log folder that cannot be made, or two ports whose logs would be one
// file, end the command before any device is touched; a station does not
// start serving at all. A folder that is not there yet is made, with its
// parents, and said.
TEST(Records, LogsAreCheckedBeforeAnyDeviceIsTouched) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample()), missing = dir.File("fw.fw/logs");
  struct TCase {
    std::vector<std::string> Args;
    TPortNaming Naming;
    int Status;
    std::string Line;
  };
  for (const TCase& c :
       {TCase{{"upgrade", "-p", "COM3", "--log-dir", missing, fw}, pnComNumber, kelvo::esFile,
              "kelvo: Cannot make the log folder " + missing},
        TCase{{"upgrade", "--station", "-p", "COM3", "--log-dir", missing, fw}, pnComNumber, kelvo::esFile,
              "kelvo: Cannot make the log folder " + missing},
        TCase{{"upgrade", "-p", "/dev/x/y", "-p", "/dev/x_y", "--log-dir", dir.Path(), fw}, pnDevicePath, kelvo::esUsage,
              "kelvo: ports /dev/x/y and /dev/x_y would share the log x_y.log"}}) {
    TRun run({}, c.Naming);
    EXPECT_EQ(run(c.Args), c.Status) << c.Line;
    EXPECT_EQ(run.Err.str().rfind(c.Line, 0), 0u) << run.Err.str();
    EXPECT_TRUE(run.Line.Device.Records().empty()) << c.Line;
  }
  const std::string made = dir.File("logs/today");
  TRun run;
  EXPECT_EQ(run({"upgrade", "-p", "COM3", "--log-dir", made, fw}), kelvo::esOk) << run.Err.str();
  EXPECT_EQ(run.Err.str().rfind("kelvo: made the log folder " + made + "\n", 0), 0u) << run.Err.str();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(made) / "COM3_.log"))
      << "COM3.log would be the device COM3 on Windows";
}

// A station given a file it cannot send ends at once with the file's status
// instead of failing every board that comes.
TEST(Records, AStationWithAFileItCannotSendEndsAtOnce) {
  test::TTempDir dir;
  const std::string damaged = WriteFw(dir, TFwFileBuilder().Header({3, 264, 32, 264}).Section(ftFlash, {1}).EndWithCrc(7).Bytes());
  for (const auto& [file, status] : {std::pair{damaged, int(kelvo::esDamagedFirmware)},
                                     std::pair{dir.File("none.fw"), int(kelvo::esFile)}}) {
    TRun run;
    EXPECT_EQ(run({"upgrade", "--station", "-p", "COM3", file}), status) << file;
    EXPECT_FALSE(run.Stop.Requested()) << "it ended by itself";
    EXPECT_EQ(run.Line.Device.Records().size(), 0u) << "no version request was sent";
    EXPECT_NE(run.Err.str().find(file), std::string::npos) << run.Err.str();
  }
}

// A station started again goes on numbering its boards' logs after the
// highest already there, so that no earlier log is written over.
TEST(Records, AStationGoesOnNumberingItsLogs) {
  test::TTempDir dir;
  EXPECT_EQ(line::FirstBoard(dir.Path(), "/dev/ttyUSB0"), 1u);
  // A name Windows keeps for a device is no file name there.
  EXPECT_EQ(line::LogFileName("COM3"), "COM3_.log");
  EXPECT_EQ(line::LogFileName("com9"), "com9_.log");
  EXPECT_EQ(line::LogFileName("COM10"), "COM10.log");
  EXPECT_EQ(line::LogFileName("COM3", 2), "COM3-2.log");
  for (const char* name : {"ttyUSB0-1.log", "ttyUSB0-7.log", "ttyUSB0-x.log", "ttyUSB1-9.log", "ttyUSB0.log"})
    test::WriteFileBytes(dir.File(name), "");
  EXPECT_EQ(line::FirstBoard(dir.Path(), "/dev/ttyUSB0"), 8u);
  EXPECT_EQ(line::FirstBoard(dir.Path(), "/dev/ttyUSB2"), 1u);
}

}  // namespace
}  // namespace kelvo
