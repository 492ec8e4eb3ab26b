// The line's engine in virtual time, told as events: a run and a station's
// boards, each scenario read three ways at once, as the stream of typed
// events, as the console shows it and as the JSON lines a program reads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "cli/LineConsole.h"
#include "firmware/FirmwareWriter.h"
#include "line/EventJson.h"
#include "line/Line.h"
#include "line/Run.h"
#include "provision/Template.h"
#include "records/RecordStore.h"
#include "sim/VirtualSerialDevice.h"
#include "support/TempDir.h"

namespace kelvo {
namespace {

using TJson = nlohmann::json;
using TLines = std::vector<std::string>;

// The stream as a test reads it: each event's kind, and its JSON object as a
// station's view shows it.
class TTaken : public line::TEventSink {
 public:
  explicit TTaken(line::TJsonView view) : Lines(view) {}
  void Take(const line::TEvent& event) override {
    const std::lock_guard<std::mutex> lock(Lock);
    Events.push_back(event);
    if (const std::string json = Lines.Line(event); !json.empty()) Json.push_back(TJson::parse(json));
    if (Then) Then(event);
  }
  // The kinds of the events, by JSON name where they have one.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const TJson& j : Json) kinds.push_back(j["event"].get<std::string>());
    return kinds;
  }
  // What the scenario does when an event comes (a board pulled, the stop).
  std::function<void(const line::TEvent&)> Then;
  std::vector<line::TEvent> Events;
  std::vector<TJson> Json;

 private:
  line::TJsonEvents Lines;
  std::mutex Lock;
};

// A bench in virtual time: one port, COM3, and the boards put on it one
// after another; a board that is not there makes the port not there.
struct TBench {
  TBench() : Console(Cli, 1), Shown(Console, cli::TRunStyle{}, true), Taken(line::TJsonView{true, false}) {
    const std::vector<uint8_t> file = WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(264 * 3 + 9, 0x5A), {}, {});
    test::WriteFileBytes(Dir.File("fw.fw"), std::string(file.begin(), file.end()));
    Plan.Ports = {"COM3"};
    Plan.File = Dir.File("fw.fw");
    Plan.StationName = "bench-1";
    Context.Clock = &Clock;
    Context.Stop = &Stop;
    Context.TrustFile = Dir.File("no-trust-file");
    Context.MakeSerial = [this]() -> std::unique_ptr<TSerialDevice> {
      auto serial = std::make_unique<sim::TVirtualSerialDevice>(*Boards[Current], Clock);
      serial->Present = [this] { return Present.load(); };
      serial->HeldElsewhere = Held.load();
      serial->UnplugAtBaud = PullAtBaud.exchange(0);
      return serial;
    };
    Events.Add(Shown);
    Events.Add(Taken);
  }
  // A board of this boot loader's version put on the port next.
  void Board(uint8_t version = 3) {
    sim::TDeviceOptions options;
    options.Version = version;
    Boards.push_back(std::make_unique<sim::TBootLoaderDevice>(options));
  }
  int Run(TRecordStore* store = nullptr, const line::TProvisioning* provisioning = nullptr) {
    const TPreparedFile prepared = line::Prepare(Plan, Context);
    line::TProductionLine line(Context, Plan, prepared, Events, store, provisioning);
    return Plan.Station ? line.Serve() : line.RunAll();
  }
  // A station: each board leaves once its run has ended, the next comes once
  // the station has seen it go, and the station is stopped after the last.
  void Serve() {
    Plan.Station = true;
    Present = true;
    Taken.Then = [this](const line::TEvent& e) {
      if (std::holds_alternative<line::TPortHeld>(e.Body)) Held = false;
      // The run's own port is made right after the board is seen.
      if (std::holds_alternative<line::TBoardCame>(e.Body) && PullNext.exchange(false)) PullAtBaud = 115200;
      if (std::holds_alternative<line::TRunEnded>(e.Body)) Present = false;
      if (!std::holds_alternative<line::TBoardGone>(e.Body)) return;
      if (Current + 1 < Boards.size()) {
        ++Current;
        Present = true;
      } else {
        Stop.Request();
      }
    };
  }
  test::TTempDir Dir;
  TVirtualClock Clock;
  TStopRequest Stop;
  std::vector<std::unique_ptr<sim::TBootLoaderDevice>> Boards;
  size_t Current = 0;
  std::atomic<bool> Present{true}, Held{false}, PullNext{false};
  std::atomic<uint32_t> PullAtBaud{0};
  line::TRunPlan Plan;
  line::TLineContext Context;
  std::ostringstream Out, Err;
  cli::TCliContext Cli{Out, Err};
  cli::TConsole Console;
  cli::TLineConsole Shown;
  TTaken Taken;
  line::TEventStream Events;
};

// The events of one board, in its order, without its log lines and progress.
std::vector<std::string> Steps(const std::vector<TJson>& json, unsigned board) {
  std::vector<std::string> steps;
  for (const TJson& j : json)
    if (j.value("board", 0u) == board && j["event"] != "log" && j["event"] != "progress")
      steps.push_back(j["event"].get<std::string>());
  return steps;
}

// The numbers run from 1 with no gaps, the stream's and its JSON lines', and
// every time is UTC to the millisecond.
void ExpectNumbered(const TTaken& taken) {
  for (size_t i = 0; i < taken.Events.size(); ++i) {
    EXPECT_EQ(taken.Events[i].Seq, i + 1);
    EXPECT_EQ(taken.Events[i].Time.size(), 24u) << taken.Events[i].Time;
    EXPECT_EQ(taken.Events[i].Time.back(), 'Z');
  }
  for (size_t i = 0; i < taken.Json.size(); ++i) EXPECT_EQ(taken.Json[i]["seq"], i + 1) << taken.Json[i].dump();
}

// A record store that is away for the first record and back for the rest.
class TStoreAwayOnce : public TRecordStore {
 public:
  bool Write(const TRecord& record) override {
    if (Written.empty() && !Refused++) return Failed("the server went away");
    Written.push_back(record);
    return true;
  }
  bool Read(const TRecordFilter&, std::vector<TRecord>& records) override {
    records = Written;
    return true;
  }
  int Refused = 0;
  std::vector<TRecord> Written;
};

TEST(LineEvents, ARunOfOnePortIsStartLogProgressAndResult) {
  TBench bench;
  bench.Board();
  bench.Plan.Ports = {"COM3"};
  EXPECT_EQ(bench.Run(), esOk);
  const std::vector<std::string> kinds = bench.Taken.Kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "start");
  EXPECT_EQ(kinds.back(), "result");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "progress"), 4) << "one event a page acknowledged";
  ExpectNumbered(bench.Taken);
  const TJson& result = bench.Taken.Json.back();
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["pages"], 4);
  EXPECT_FALSE(result.contains("reason"));
  // The console: the log as it is, with no port named for one port.
  const TLines out = test::SplitLines(bench.Out.str());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), "Reading file...");
  EXPECT_EQ(out.back(), "Port disconnected.");
  EXPECT_EQ(bench.Err.str(), "");
}

TEST(LineEvents, AStationsBoardsEachTellTheirWholeStory) {
  struct TCase {
    const char* Name;
    std::function<void(TBench&)> Set;
    int Exit;
    std::vector<std::vector<std::string>> Boards;  // each board's steps
    std::vector<std::string> Err;                  // lines standard error has, in order
  } cases[] = {
      {"a board completes, the next fails",
       [](TBench& b) {
         b.Board();
         b.Board(4);
       },
       esOk,
       {{"board", "start", "result", "board_gone"}, {"board", "start", "result", "board_gone"}},
       {"COM3 #1: completed (exit 0)", "COM3 #2: incompatible version (exit 6)",
        "kelvo: [COM3 #2] " }},
      {"a board is pulled at the speed switch and put back",
       [](TBench& b) {
         b.Board();
         b.PullNext = true;
       },
       esOk,
       {{"board", "start", "gone", "reconnect", "result", "board_gone"}},
       {"kelvo: [COM3 #1] COM3 went away at the speed switch; waiting up to 30 s",
        "kelvo: [COM3 #1] COM3 is back after ", "COM3 #1: completed (exit 0)"}},
      {"the port is held by another program, then free",
       [](TBench& b) {
         b.Board();
         b.Held = true;
       },
       esOk,
       {{"board", "start", "result", "board_gone"}},
       {"kelvo: [COM3] the port is held by another program; waiting for it", "COM3 #1: completed (exit 0)"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBench bench;
    c.Set(bench);
    bench.Serve();
    bench.Plan.ReconnectSeconds = line::StationReconnectSeconds;
    EXPECT_EQ(bench.Run(), c.Exit) << bench.Err.str();
    ExpectNumbered(bench.Taken);
    const std::vector<TJson>& json = bench.Taken.Json;
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.front()["event"], "station");
    for (size_t board = 0; board < c.Boards.size(); ++board)
      EXPECT_EQ(Steps(json, static_cast<unsigned>(board + 1)), c.Boards[board]) << "board " << board + 1;
    for (const TJson& j : json)
      EXPECT_TRUE(!j.contains("board") || j["port"] == "COM3") << j.dump();
    // Standard error says what it says without the JSON lines, in order.
    const std::string err = bench.Err.str();
    size_t at = 0;
    for (const std::string& line : c.Err) {
      const size_t found = err.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << err;
      at = found + line.size();
    }
    // Standard output is the boards' logs, each line with its board.
    for (const std::string& line : test::SplitLines(bench.Out.str())) EXPECT_EQ(line.rfind("[COM3 #", 0), 0u) << line;
  }
}

TEST(LineEvents, AFailedBoardsResultSaysWhyAndAStoreAwayIsANotice) {
  TBench bench;
  bench.Board(4);
  bench.Board();
  bench.Serve();
  TStoreAwayOnce store;
  EXPECT_EQ(bench.Run(&store), esRecords) << "a record that could not be written";
  const std::vector<TJson>& json = bench.Taken.Json;
  std::vector<TJson> results, notices;
  for (const TJson& j : json) {
    if (j["event"] == "result") results.push_back(j);
    if (j["event"] == "notice") notices.push_back(j);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["status"], "incompatible version");
  EXPECT_EQ(results[0]["exit"], 6);
  EXPECT_NE(results[0]["reason"].get<std::string>().find("reports 4"), std::string::npos) << results[0].dump();
  EXPECT_EQ(results[1]["status"], "completed");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["failure"], true);
  EXPECT_NE(notices[0]["text"].get<std::string>().find("the server went away"), std::string::npos);
  // The store came back: the second board's record is there, with the id
  // its result event gave.
  ASSERT_EQ(store.Written.size(), 1u);
  EXPECT_EQ(results[1]["record"], store.Written[0].Id);
  EXPECT_NE(bench.Err.str().find("kelvo: cannot write the results file"), std::string::npos) << bench.Err.str();
}

// A template of a counter (in a SQLite store of the bench's) and a value a
// program gives, whose program fails its first Failures times.
struct TValuesBench {
  TValuesBench(TBench& bench, int failures) {
    std::string reason;
    // As the line opens it: one store for the ports' values and the
    // records' thread, its calls one at a time.
    TStoreOptions options;
    options.Spool = bench.Dir.File("spool.db");
    Store = OpenRecordStore(bench.Dir.File("line.db"), options, reason);
    EXPECT_NE(Store, nullptr) << reason;
    EXPECT_TRUE(provision::ReadTemplate(R"({"fields": [
      {"name": "serial", "memory": "eeprom", "offset": 0, "type": "u32le", "source": {"counter": "serial", "start": 1000, "end": 1999}},
      {"name": "mac", "memory": "eeprom", "offset": 8, "type": "ascii", "length": 4, "source": {"command": ["mac-for", "{serial}"]}}]})",
                                        {264, 32, 264}, Provisioning.Template, reason))
        << reason;
    Provisioning.Maker = std::make_unique<provision::TValueMaker>(
        Provisioning.Template, Store.get(),
        [this, &bench, failures](const std::vector<std::string>& argv, uint32_t, const TStopRequest*) {
          CalledAt.push_back(bench.Clock.TickMs());
          TProgramRun run;
          run.Started = true;
          run.ExitCode = ++Calls <= failures ? 1 : 0;
          run.Output = "M" + argv[1].substr(1) + "\n";
          return run;
        },
        &bench.Stop);
    Provisioning.Holder = "bench-1/1";
  }
  std::unique_ptr<TRecordStore> Store;
  line::TProvisioning Provisioning;
  int Calls = 0;
  std::vector<uint32_t> CalledAt;
};

// A board whose values cannot be had yet (its template's program fails
// twice, then answers) waits where it is, untouched: said once, asked again
// every 3 s, and served when they come, with the number its counter gave it
// on the first try (none wasted), and no second board seated by hand.
TEST(LineEvents, ABoardWaitsForItsValuesAndIsServedWhenTheyCome) {
  TBench bench;
  bench.Board();
  bench.Serve();
  TValuesBench values(bench, 2);
  TRecordStore* store = values.Store.get();
  const int& calls = values.Calls;
  const std::vector<uint32_t>& calledAt = values.CalledAt;
  EXPECT_EQ(bench.Run(store, &values.Provisioning), esOk) << bench.Err.str();
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(calledAt.size(), 3u);
  EXPECT_GE(calledAt[2] - calledAt[0], 6000u) << "asked again every 3 s";
  EXPECT_EQ(Steps(bench.Taken.Json, 1),
            (std::vector<std::string>{"board", "values_waiting", "values_came", "start", "result", "board_gone"}));
  const std::string err = bench.Err.str();
  const std::string waiting = "kelvo: waiting for values for the board on COM3: the field mac: mac-for ended with status 1";
  EXPECT_NE(err.find(waiting), std::string::npos) << err;
  EXPECT_EQ(err.find(waiting), err.rfind(waiting)) << "said once";
  EXPECT_NE(err.find("COM3 #1: completed (exit 0)"), std::string::npos) << err;
  for (const TJson& j : bench.Taken.Json)
    if (j["event"] == "result") {
      EXPECT_EQ(j["values"]["serial"], "1000") << j.dump();
      EXPECT_EQ(j["values"]["mac"], "M000") << j.dump();
    }
  // The number the first try reserved is the board's, settled with its
  // record: the counter's next is 1001.
  uint64_t next = 0;
  EXPECT_EQ(store->Reserve({"serial", 1000, 1, 1999}, {NewRecordId(), "", "s/2"}, next), TRecordStore::rsReserved);
  EXPECT_EQ(next, 1001u);
  EXPECT_TRUE(bench.Boards[0]->Restarted()) << "the board was served";
}

// A run of one port ends a board without its values at once (exit 12, as
// it always has), or with --wait-values waits that long for them.
TEST(LineEvents, ARunsBoardWaitsForItsValuesOnlyAsLongAsItIsTold) {
  struct TCase {
    uint32_t WaitSeconds;
    int Failures;
    int Exit;
    int Calls;
  } cases[] = {{0, 1, esNoValues, 1}, {10, 2, esOk, 3}, {10, 1000, esNoValues, 4}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.WaitSeconds) + " s, " + std::to_string(c.Failures) + " failures");
    TBench bench;
    bench.Board();
    bench.Plan.WaitValuesSeconds = c.WaitSeconds;
    TValuesBench values(bench, c.Failures);
    EXPECT_EQ(bench.Run(values.Store.get(), &values.Provisioning), c.Exit) << bench.Err.str();
    EXPECT_EQ(values.Calls, c.Calls) << "asked again every 3 s while the wait lasts";
    EXPECT_EQ(bench.Boards[0]->Records().empty(), c.Exit != esOk) << "untouched without its values";
    EXPECT_EQ(bench.Err.str().find("waiting for values") != std::string::npos, c.WaitSeconds > 0) << bench.Err.str();
  }
}

// A board taken away while it waits for its values ends as a board without
// them (exit 12, untouched, its number void with its record), and the
// station goes on to the next board, which is served once the values come.
TEST(LineEvents, ABoardTakenAwayWhileItWaitsForItsValuesEndsWithoutThem) {
  TBench bench;
  bench.Board();
  bench.Board();
  bench.Serve();
  const auto then = bench.Taken.Then;
  bench.Taken.Then = [&bench, then](const line::TEvent& e) {
    // The first board is taken away as soon as its wait is said.
    if (std::holds_alternative<line::TValuesWaiting>(e.Body)) bench.Present = false;
    then(e);
  };
  // Whatever happens, the station is stopped within a virtual minute.
  bench.Clock.AfterSleep = [&bench](uint32_t now) {
    if (now > 60000) bench.Stop.Request();
  };
  TValuesBench values(bench, 1);
  EXPECT_EQ(bench.Run(values.Store.get(), &values.Provisioning), esOk) << bench.Err.str();
  EXPECT_EQ(Steps(bench.Taken.Json, 1), (std::vector<std::string>{"board", "values_waiting", "start", "result", "board_gone"}));
  EXPECT_EQ(Steps(bench.Taken.Json, 2), (std::vector<std::string>{"board", "start", "result", "board_gone"})) << bench.Err.str();
  std::vector<std::string> statuses;
  for (const TJson& j : bench.Taken.Json)
    if (j["event"] == "result") statuses.push_back(j["status"].get<std::string>());
  EXPECT_EQ(statuses, (std::vector<std::string>{"no board values", "completed"}));
  EXPECT_TRUE(bench.Boards[0]->Records().size() <= 2u) << "the first board only looked at, never sent a page";
  EXPECT_TRUE(bench.Boards[1]->Restarted());
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// A lease's news is a notice: its line on the console as any other, and in
// a station's JSON what it did, to which counter, with how many numbers.
TEST(LineEvents, ALeasesNewsIsANoticeThatSaysWhatItDid) {
  TBench bench;
  bench.Events.Emit(line::TNotice("leased 16 numbers of serial from line.db", false, "leased", "serial", 16));
  bench.Events.Emit(line::TNotice("3 records kept in spool.db have been sent to line.db"));
  EXPECT_EQ(bench.Err.str(), "kelvo: leased 16 numbers of serial from line.db\n"
                             "kelvo: 3 records kept in spool.db have been sent to line.db\n");
  ASSERT_EQ(bench.Taken.Json.size(), 2u);
  const TJson& lease = bench.Taken.Json[0];
  EXPECT_EQ(lease["event"], "notice");
  EXPECT_EQ(lease["lease"], "leased");
  EXPECT_EQ(lease["counter"], "serial");
  EXPECT_EQ(lease["numbers"], 16);
  EXPECT_FALSE(bench.Taken.Json[1].contains("lease")) << "another notice has none";
}

}  // namespace
}  // namespace kelvo
