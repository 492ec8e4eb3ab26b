// libkelvo's C API against simulated boot loaders on pseudo-terminals,
// through the real serial code: every function and status, a refused job
// with the command's own words, events taken from another thread or by a
// callback, a cancel from another thread mid-page, a job freed while it
// runs, and jobs at once on their own ports (2 in parallel threads, 8 in one
// process).
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "firmware/FirmwareWriter.h"
#include "kelvo/kelvo.h"
#include "sim/posix/PtySimulator.h"
#include "support/TempDir.h"

namespace kelvo {
namespace {

using TJson = nlohmann::json;

// A board on a pseudo-terminal, and the file to send it.
struct TBoard {
  // Flash holds (i * 7 + 3) mod 256 through the uint8_t cast, so a misplaced byte shows. The file
  // has header {3, 264, 32, 264}, a three-byte EEPROM section and no flash_rbf section. The file
  // name carries the size, so boards of different sizes in one directory keep separate files.
  explicit TBoard(const test::TTempDir& dir, size_t flashBytes = 3000, bool lineRate = false) {
    Flash.resize(flashBytes);
    for (size_t i = 0; i < Flash.size(); ++i) Flash[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::vector<uint8_t> fw = WriteFirmwareFile({3, 264, 32, 264}, Flash, {1, 2, 3}, {});
    File = dir.File("fw-" + std::to_string(flashBytes) + ".fw");
    test::WriteFileBytes(File, std::string(fw.begin(), fw.end()));
    sim::TDeviceOptions options;
    options.LineRate = lineRate;
    Device = std::make_unique<sim::TBootLoaderDevice>(options);
    Pty = std::make_unique<sim::TPtySimulator>(*Device);
    // Started here, before any job can name its path.
    Pty->Start();
  }
  // Stop ends the simulator first; members are then destroyed in reverse declaration order, so Pty
  // goes before the Device it was built on.
  ~TBoard() { Pty->Stop(); }
  // extra is spliced in just before the closing brace, so it must begin with a comma, as in R"(,
  // "dry_run": true)".
  std::string Job(const std::string& extra = "") const {
    return R"({"operation": "upgrade", "ports": [")" + Pty->Path() + R"("], "file": ")" + File + "\"" + extra + "}";
  }
  // The written flash is cut to the data's length, or zero-extended if shorter, so the padding of
  // the last page is not compared.
  bool Holds() const {
    std::vector<uint8_t> held = Pty->Snapshot().WrittenMemory(sim::mFlash);
    held.resize(Flash.size());
    return held == Flash;
  }
  std::vector<uint8_t> Flash;
  std::string File;
  std::unique_ptr<sim::TBootLoaderDevice> Device;
  std::unique_ptr<sim::TPtySimulator> Pty;
};

// Every event a job gives, taken on this thread while the run goes on
// another; the run's outcome.
std::vector<TJson> RunAndTake(kelvo_job* job, int& outcome) {
  // kelvo_run writes outcome on its own thread; the caller reads it only after the join below.
  std::thread run([&] { EXPECT_EQ(kelvo_run(job, &outcome), KELVO_STATUS_OK); });
  std::vector<TJson> events;
  char buffer[4096];
  // Takes events until the job reports that it has ended; any other status fails the test and
  // breaks out, so the join is still reached.
  for (int status; (status = kelvo_next_event(job, buffer, sizeof buffer, 10000, nullptr)) != KELVO_STATUS_ENDED;) {
    EXPECT_EQ(status, KELVO_STATUS_OK);
    if (status != KELVO_STATUS_OK) break;
    events.push_back(TJson::parse(buffer));
  }
  run.join();
  return events;
}

TEST(Library, AJobRunsWithTheCommandsEventsAndOutcome) {
  // rfind from position 0 tests only that the version begins with "kelvo ".
  EXPECT_EQ(std::string(kelvo_version()).rfind("kelvo ", 0), 0u);
  test::TTempDir dir;
  TBoard board(dir);
  kelvo_job* job = nullptr;
  ASSERT_EQ(kelvo_job_new(board.Job().c_str(), &job), KELVO_STATUS_OK) << kelvo_last_error(job);
  int outcome = -1;
  const std::vector<TJson> events = RunAndTake(job, outcome);
  EXPECT_EQ(outcome, KELVO_OK) << kelvo_last_error(job);
  EXPECT_STREQ(kelvo_last_error(job), "");
  // At least the start event, one progress event and the result.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "start");
  EXPECT_EQ(events.front()["port"], board.Pty->Path());
  EXPECT_EQ(events.back()["event"], "result");
  EXPECT_EQ(events.back()["status"], "completed");
  size_t progress = 0;
  for (const TJson& e : events) progress += e["event"] == "progress" ? 1 : 0;
  // 3000 flash bytes at 264 per page make 12 pages (11 full, one of 96 bytes), and the 3 EEPROM
  // bytes make one 32-byte page.
  EXPECT_EQ(progress, 13u) << "12 flash pages and 1 EEPROM page";
  EXPECT_TRUE(board.Holds());
  // A job runs once; its events are all taken.
  EXPECT_EQ(kelvo_run(job, &outcome), KELVO_STATUS_BUSY);
  char buffer[8];
  // With every event already taken, even an 8-byte buffer gets ENDED, since nothing is left that
  // could be too large for it.
  EXPECT_EQ(kelvo_next_event(job, buffer, sizeof buffer, 0, nullptr), KELVO_STATUS_ENDED);
  kelvo_job_free(job);
}

// What the command prints as text comes as "log" events: a dry run's
// lines, and a station's boards' log lines, until the station is cancelled.
// A dry run says only text: its lines come as log events. A station is
// followed by its own events, each numbered, of its port and board.
TEST(Library, ADryRunsTextComesAsLogEventsAndAStationAsItsEvents) {
  test::TTempDir dir;
  TBoard board(dir);
  // Keeps the text of log events only, in the order they came.
  const auto lines = [](const std::vector<TJson>& events) {
    std::vector<std::string> text;
    for (const TJson& e : events)
      if (e["event"] == "log") text.push_back(e["line"].get<std::string>());
    return text;
  };
  kelvo_job* job = nullptr;
  ASSERT_EQ(kelvo_job_new(board.Job(R"(, "dry_run": true)").c_str(), &job), KELVO_STATUS_OK) << kelvo_last_error(job);
  int outcome = -1;
  const std::vector<std::string> dry = lines(RunAndTake(job, outcome));
  EXPECT_EQ(outcome, KELVO_OK);
  EXPECT_NE(std::find(dry.begin(), dry.end(), "Dry run: no port is opened and nothing is reserved."), dry.end());
  kelvo_job_free(job);
  // Checked after the job is freed: the dry run left no record on the device.
  EXPECT_TRUE(board.Pty->Snapshot().Records().empty()) << "a dry run opens no port";

  // A station goes on serving its port until cancelled, so it runs on its own thread while this
  // one takes the events and cancels it.
  ASSERT_EQ(kelvo_job_new(board.Job(R"(, "station": true)").c_str(), &job), KELVO_STATUS_OK) << kelvo_last_error(job);
  std::thread run([&] { kelvo_run(job, &outcome); });
  std::vector<std::string> served;
  std::vector<TJson> events;
  char buffer[4096];
  // Each event's seq must equal its position counted from 1, so the numbering starts at 1 and has
  // no gaps.
  for (int status; (status = kelvo_next_event(job, buffer, sizeof buffer, 20000, nullptr)) == KELVO_STATUS_OK;) {
    events.push_back(TJson::parse(buffer));
    const TJson& event = events.back();
    EXPECT_EQ(event["seq"], events.size()) << event.dump();
    // Port and board number are checked on log events only.
    if (event["event"] != "log") continue;
    EXPECT_EQ(event["port"], board.Pty->Path()) << event.dump();
    EXPECT_EQ(event["board"], 1) << event.dump();
    served.push_back(event["line"].get<std::string>());
    // Cancels once the board reports its upgrade; the loop runs on until next_event stops
    // returning OK, so station_end is still taken.
    if (served.back().find("Upgrade completed.") != std::string::npos) kelvo_cancel(job);
  }
  run.join();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "station");
  EXPECT_EQ(events.back()["event"], "station_end");
  EXPECT_TRUE(std::any_of(served.begin(), served.end(),
                          [](const std::string& line) { return line.find("Upgrade completed.") != std::string::npos; }))
      << "the station's board's lines";
  EXPECT_TRUE(board.Holds());
  kelvo_job_free(job);
}

// A job's values are values, never words the command could take for its
// options: a file whose name begins with "-" and a lot named like an option.
TEST(Library, AJobsValuesAreNeverTakenForOptions) {
  test::TTempDir dir;
  TBoard board(dir);
  // A copy of the valid firmware under a name beginning with "-"; with the lot "--station", the
  // dry run must still succeed and print its dry-run line instead of running a station.
  const std::string odd = dir.File("-odd.fw");
  std::filesystem::copy_file(board.File, odd);
  const std::string json = R"({"operation": "upgrade", "ports": [")" + board.Pty->Path() + R"("], "file": ")" + odd +
                           R"(", "lot": "--station", "dry_run": true})";
  kelvo_job* job = nullptr;
  ASSERT_EQ(kelvo_job_new(json.c_str(), &job), KELVO_STATUS_OK) << kelvo_last_error(job);
  int outcome = -1;
  const std::vector<TJson> events = RunAndTake(job, outcome);
  EXPECT_EQ(outcome, KELVO_OK) << kelvo_last_error(job);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const TJson& e) {
    return e["event"] == "log" && e["line"] == "Dry run: no port is opened and nothing is reserved.";
  }));
  kelvo_job_free(job);
}

TEST(Library, ARefusedJobSaysWhatTheCommandWould) {
  test::TTempDir dir;
  TBoard board(dir);
  // The command's own words for a results file that is the firmware file itself; each case's
  // message is compared in full.
  const std::string overwrites = "--results " + board.File + " would write over the file to be sent";
  // A template whose counter needs a database, and --set naming no field:
  // refused when the job is made, as the command refuses them.
  const std::string counter = dir.File("counter.json");
  test::WriteFileBytes(counter, R"({"fields": [{"name": "serial", "memory": "eeprom", "offset": 0, "type": "u32le",
                                    "source": {"counter": "serial", "start": 1, "end": 9}}]})");
  // Each case pairs a job's JSON with the exact last_error its refusal must give.
  struct TCase {
    std::string Json;
    const char* Says;
  } cases[] = {
      {board.Job(R"(, "results": ")" + board.File + "\""), overwrites.c_str()},
      {"{\"operation\": ", "the job is no JSON"},
      {"[1, 2]", "a job is a JSON object"},
      {R"({"file": "fw.fw"})", "a job names its \"operation\": \"upgrade\" or \"fonts\""},
      {R"({"operation": "records", "file": "line.db"})", "a job names its \"operation\": \"upgrade\" or \"fonts\""},
      {board.Job(R"(, "speedy": 1)"), "unknown option --speedy"},
      {board.Job(R"(, "station": true, "board": "B-1", "ports": ["a", "b"])"),
       "--board names the board on one port, not on 2"},
      {R"({"operation": "upgrade", "file": "fw.fw"})", "missing --port"},
      {board.Job(R"(, "json": true)"), "\"json\" is no option of a job: its events are the JSON lines"},
      {board.Job(R"(, "provision": ")" + counter + "\""),
       "the template's field serial takes its values from a counter, handed out once through --results: a database "
       "(.db, odbc:), not none"},
      {board.Job(R"(, "provision": ")" + counter + R"(", "results": ")" + dir.File("line.db") + R"(", "set": {"seriall": 5})"),
       "--set names no field of the template: seriall"},
      {board.Job(R"(, "station": "yes")"), "\"station\" is true or false"},
  };
  // A dry run reserves nothing: its template needs no database.
  {
    kelvo_job* job = nullptr;
    // The same counter template is accepted for a dry run, which reserves nothing and so needs no
    // database.
    const std::string dry = board.Job(R"(, "provision": ")" + counter + R"(", "dry_run": true)");
    EXPECT_EQ(kelvo_job_new(dry.c_str(), &job), KELVO_STATUS_OK) << kelvo_last_error(job);
    kelvo_job_free(job);
  }
  // A refused job is still handed back, holding its message; running it refuses again, with the
  // usage outcome.
  for (const TCase& c : cases) {
    kelvo_job* job = nullptr;
    EXPECT_EQ(kelvo_job_new(c.Json.c_str(), &job), KELVO_STATUS_REFUSED) << c.Json;
    // ASSERT, because the calls below take this job.
    ASSERT_NE(job, nullptr);
    EXPECT_STREQ(kelvo_last_error(job), c.Says) << c.Json;
    int outcome = -1;
    EXPECT_EQ(kelvo_run(job, &outcome), KELVO_STATUS_REFUSED);
    EXPECT_EQ(outcome, KELVO_USAGE);
    kelvo_job_free(job);
  }
  EXPECT_TRUE(board.Pty->Snapshot().Records().empty()) << "no refused job touched the board";
  // Null arguments.
  kelvo_job* job = nullptr;
  // A null job or null job text gives INVALID, not REFUSED; kelvo_last_error(nullptr) gives null
  // rather than text, and freeing null is accepted.
  EXPECT_EQ(kelvo_job_new(nullptr, &job), KELVO_STATUS_INVALID);
  EXPECT_EQ(kelvo_run(nullptr, nullptr), KELVO_STATUS_INVALID);
  EXPECT_EQ(kelvo_cancel(nullptr), KELVO_STATUS_INVALID);
  EXPECT_EQ(kelvo_next_event(nullptr, nullptr, 0, 0, nullptr), KELVO_STATUS_INVALID);
  EXPECT_EQ(kelvo_last_error(nullptr), nullptr);
  kelvo_job_free(nullptr);
  // The library's API version must equal the one in the header this test was built with.
  EXPECT_EQ(kelvo_api_version(), KELVO_API_VERSION);
}

TEST(Library, ACancelFromAnotherThreadEndsTheRunThroughItsClosingSteps) {
  test::TTempDir dir;
  TBoard board(dir, 40000, true);  // about 3.5 s at the line's pace
  kelvo_job* job = nullptr;
  ASSERT_EQ(kelvo_job_new(board.Job().c_str(), &job), KELVO_STATUS_OK);
  // Written on the run's thread, read after the join.
  std::atomic<int> outcome{-1};
  std::thread run([&] {
    int o = -1;
    kelvo_run(job, &o);
    outcome = o;
  });
  std::vector<TJson> events;
  char buffer[4096];
  bool cancelled = false;
  for (int status; (status = kelvo_next_event(job, buffer, sizeof buffer, 10000, nullptr)) == KELVO_STATUS_OK;) {
    events.push_back(TJson::parse(buffer));
    // Cancelling at page 5 leaves most of the 152 pages (151 full, one of 136 bytes) unsent, so
    // the cancel lands mid-transfer; cancelled keeps it to one pair of calls.
    if (!cancelled && events.back()["event"] == "progress" && events.back()["page"] == 5) {
      EXPECT_EQ(kelvo_cancel(job), KELVO_STATUS_OK);
      EXPECT_EQ(kelvo_cancel(job), KELVO_STATUS_OK) << "a second cancel changes nothing";
      cancelled = true;
    }
  }
  run.join();
  EXPECT_EQ(outcome, KELVO_STOPPED);
  ASSERT_GE(events.size(), 3u);
  // Even when cancelled, the run goes through its closing steps: the last three events are
  // "Stopped by the user.", "Port disconnected." and the result with status stopped.
  EXPECT_EQ(events.back()["status"], "stopped");
  EXPECT_EQ(events[events.size() - 3]["line"], "Stopped by the user.");
  EXPECT_EQ(events[events.size() - 2]["line"], "Port disconnected.");
  kelvo_job_free(job);
  // A job cancelled before it runs ends at once, its port untouched.
  TBoard other(dir);
  ASSERT_EQ(kelvo_job_new(other.Job().c_str(), &job), KELVO_STATUS_OK);
  kelvo_cancel(job);
  int early = -1;
  // The call itself succeeds; the stop shows only in the outcome.
  EXPECT_EQ(kelvo_run(job, &early), KELVO_STATUS_OK);
  EXPECT_EQ(early, KELVO_STOPPED);
  kelvo_job_free(job);
}

TEST(Library, AJobFreedWhileItRunsIsCancelledAndWaitedFor) {
  test::TTempDir dir;
  TBoard board(dir, 40000, true);
  kelvo_job* job = nullptr;
  ASSERT_EQ(kelvo_job_new(board.Job().c_str(), &job), KELVO_STATUS_OK);
  std::atomic<bool> ran{false};
  std::thread run([&] {
    kelvo_run(job, nullptr);
    ran = true;
  });
  char buffer[4096];
  // Waits for the first progress event only, so the transfer is under way when the job is freed.
  while (kelvo_next_event(job, buffer, sizeof buffer, 10000, nullptr) == KELVO_STATUS_OK)
    if (TJson::parse(buffer)["event"] == "progress") break;
  kelvo_job_free(job);  // returns once the run has ended
  run.join();
  EXPECT_FALSE(board.Pty->Snapshot().Restarted()) << "stopped before its end";
}

TEST(Library, ACallbackTakesTheEventsOnTheRunsThread) {
  test::TTempDir dir;
  TBoard board(dir);
  kelvo_job* job = nullptr;
  ASSERT_EQ(kelvo_job_new(board.Job().c_str(), &job), KELVO_STATUS_OK);
  struct TSeen {
    std::vector<std::string> Events;
    std::thread::id Thread;
  } seen;
  // The callback gets each event's JSON text and the pointer given here; it overwrites Thread on
  // every call, so Thread ends as the thread of the last event.
  ASSERT_EQ(kelvo_set_event_callback(
                job,
                [](const char* event, void* user) {
                  auto* s = static_cast<TSeen*>(user);
                  s->Events.emplace_back(event);
                  s->Thread = std::this_thread::get_id();
                },
                &seen),
            KELVO_STATUS_OK);
  int outcome = -1;
  // Runs on this thread, so the callback's thread must be this one.
  ASSERT_EQ(kelvo_run(job, &outcome), KELVO_STATUS_OK);
  EXPECT_EQ(outcome, KELVO_OK);
  EXPECT_EQ(seen.Thread, std::this_thread::get_id());
  ASSERT_FALSE(seen.Events.empty());
  EXPECT_EQ(TJson::parse(seen.Events.back())["event"], "result");
  char small[16];
  size_t needed = 0;
  // With a callback set, events go to it and none are queued, so next_event gives ENDED at once.
  EXPECT_EQ(kelvo_next_event(job, small, sizeof small, 0, &needed), KELVO_STATUS_ENDED) << "none queued";
  kelvo_job_free(job);
}

TEST(Library, EventsThatDoNotFitAreKeptAndSaidHowLarge) {
  test::TTempDir dir;
  TBoard board(dir);
  kelvo_job* job = nullptr;
  ASSERT_EQ(kelvo_job_new(board.Job().c_str(), &job), KELVO_STATUS_OK);
  // No callback and no reader, so every event stays queued until it is taken.
  ASSERT_EQ(kelvo_run(job, nullptr), KELVO_STATUS_OK);
  char small[8];
  size_t needed = 0;
  // The first event does not fit in 8 bytes; it stays at the head of the queue, and needed gives
  // its size including the terminating NUL.
  ASSERT_EQ(kelvo_next_event(job, small, sizeof small, 0, &needed), KELVO_STATUS_TOO_SMALL);
  std::vector<char> fits(needed);
  ASSERT_EQ(kelvo_next_event(job, fits.data(), fits.size(), 0, &needed), KELVO_STATUS_OK);
  // The event that did not fit is the one now returned, so nothing was dropped.
  EXPECT_EQ(TJson::parse(fits.data())["event"], "start");
  kelvo_job_free(job);
}

TEST(Library, JobsAtOnceEachOnItsOwnPorts) {
  test::TTempDir dir;
  for (const size_t count : {size_t{2}, size_t{8}}) {
    std::vector<std::unique_ptr<TBoard>> boards;
    std::vector<kelvo_job*> jobs(count, nullptr);
    std::vector<int> outcomes(count, -1);
    for (size_t i = 0; i < count; ++i) {
      // Flash sizes 1000, 1264, 1528 and so on differ per board, so each file gets its own name in
      // the shared directory.
      boards.push_back(std::make_unique<TBoard>(dir, 1000 + 264 * i));
      ASSERT_EQ(kelvo_job_new(boards[i]->Job().c_str(), &jobs[i]), KELVO_STATUS_OK);
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i)
      threads.emplace_back([&, i] { kelvo_run(jobs[i], &outcomes[i]); });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(outcomes[i], KELVO_OK) << i << ": " << kelvo_last_error(jobs[i]);
      EXPECT_TRUE(boards[i]->Holds()) << "board " << i << " of " << count;
      kelvo_job_free(jobs[i]);
    }
  }
}

TEST(Library, InspectGivesTheFileAsJson) {
  test::TTempDir dir;
  // 600 flash bytes; no EEPROM or flash_rbf data.
  const std::vector<uint8_t> fw = WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(600, 1), {}, {});
  test::WriteFileBytes(dir.File("fw.fw"), std::string(fw.begin(), fw.end()));
  char buffer[8192];
  size_t needed = 0;
  int outcome = -1;
  ASSERT_EQ(kelvo_inspect(dir.File("fw.fw").c_str(), nullptr, buffer, sizeof buffer, &needed, &outcome),
            KELVO_STATUS_OK);
  EXPECT_EQ(outcome, KELVO_OK);
  const TJson inspected = TJson::parse(buffer);
  EXPECT_EQ(inspected["device_id"], 3);
  EXPECT_EQ(inspected["sections"]["flash"]["bytes"], 600);
  // 600 bytes at 264 per page make 3 pages (2 full, one of 72 bytes).
  EXPECT_EQ(inspected["sections"]["flash"]["pages"], 3);
  EXPECT_EQ(inspected["sections"]["eeprom"], nullptr);
  EXPECT_EQ(inspected["crc32_verified"], true);
  EXPECT_EQ(inspected["verdict"], "fit to send");
  EXPECT_EQ(inspected["signature"], "none");
  EXPECT_EQ(inspected["sha256"].get<std::string>().size(), 64u);
  char tiny[4];
  EXPECT_EQ(kelvo_inspect(dir.File("fw.fw").c_str(), nullptr, tiny, sizeof tiny, &needed, nullptr),
            KELVO_STATUS_TOO_SMALL);
  // needed counts the terminating NUL: the JSON's length plus one.
  EXPECT_EQ(needed, std::string(buffer).size() + 1);
  // A missing file is no call error: the status is OK, the outcome is KELVO_FILE_ERROR, and the
  // JSON's error names the file.
  ASSERT_EQ(kelvo_inspect(dir.File("none.fw").c_str(), nullptr, buffer, sizeof buffer, &needed, &outcome),
            KELVO_STATUS_OK);
  EXPECT_EQ(outcome, KELVO_FILE_ERROR);
  EXPECT_NE(std::string(TJson::parse(buffer)["error"]).find("none.fw"), std::string::npos) << buffer;
  // Under a trust policy an unsigned file is refused.
  test::WriteFileBytes(dir.File("key.pub"), "untrusted comment: k\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
  // The trust policy is a JSON array of key file paths; with it given, the unsigned file no longer
  // passes.
  const std::string trust = "[\"" + dir.File("key.pub") + "\"]";
  ASSERT_EQ(kelvo_inspect(dir.File("fw.fw").c_str(), trust.c_str(), buffer, sizeof buffer, &needed, &outcome),
            KELVO_STATUS_OK);
  EXPECT_NE(outcome, KELVO_OK);
}

}  // namespace
}  // namespace kelvo
