// Several devices at once: kelvo upgrade with --port more than once, against
// a simulator on each of four pseudo-terminals, through the real serial code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "records/ResultsFile.h"
#include "firmware/FirmwareWriter.h"
#include "serial/COMSocket.h"
#include "sim/posix/PtySimulator.h"
#include "support/StationRun.h"
#include "support/TempDir.h"

namespace kelvo {
namespace {

using TBytes = std::vector<uint8_t>;
using TLines = std::vector<std::string>;

TLines Lines(const std::string& text) { return test::SplitLines(text); }

// Four devices on four lines, and a firmware file.
struct TLine4 {
  explicit TLine4(std::vector<sim::TDeviceOptions> options) {
    Flash.resize(264 * 12 + 5);
    for (size_t i = 0; i < Flash.size(); ++i) Flash[i] = static_cast<uint8_t>(i * 13 + i / 7);
    const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, Flash, {1, 2, 3, 4, 5}, {});
    test::WriteFileBytes(Dir.File("fw.fw"), std::string(file.begin(), file.end()));
    for (sim::TDeviceOptions& o : options) {
      o.LineRate = true;
      Devices.push_back(std::make_unique<sim::TBootLoaderDevice>(o));
      Ptys.push_back(std::make_unique<sim::TPtySimulator>(*Devices.back()));
      Ptys.back()->Start();
    }
  }
  ~TLine4() {
    for (auto& pty : Ptys) pty->Stop();
  }
  std::vector<std::string> PortArgs() const {
    std::vector<std::string> args;
    for (const auto& pty : Ptys) args.insert(args.end(), {"--port", pty->Path()});
    return args;
  }
  TBytes PaddedFlash() const {
    TBytes b = Flash;
    b.resize(264 * 13, 0);
    return b;
  }
  test::TTempDir Dir;
  TBytes Flash;
  std::vector<std::unique_ptr<sim::TBootLoaderDevice>> Devices;
  std::vector<std::unique_ptr<sim::TPtySimulator>> Ptys;
};

std::vector<sim::TDeviceOptions> Four() { return std::vector<sim::TDeviceOptions>(4); }

TEST(ProductionLine, FourDevicesAtOnceOneFailingTheOthersDone) {
  std::vector<sim::TDeviceOptions> options = Four();
  options[2].Faults = {sim::TFault{sim::fkPageNumber, false, 5}};
  TLine4 line(options);
  const std::string results = line.Dir.File("results.csv");
  std::vector<std::string> args = {"upgrade", "--log-dir", line.Dir.Path(), "--results", results};
  const std::vector<std::string> ports = line.PortArgs();
  args.insert(args.end(), ports.begin(), ports.end());
  args.push_back(line.Dir.File("fw.fw"));
  std::ostringstream out, err;
  cli::TCliContext context(out, err);
  EXPECT_EQ(cli::RunKelvo(args, context), kelvo::esTransfer) << "the status of the port that failed";
  // At the same time, not one after another: the devices' own clocks show
  // every two runs' pages overlapping.
  uint64_t latestStart = 0, earliestEnd = UINT64_MAX;
  for (size_t i = 0; i < 4; ++i) {
    const sim::TBootLoaderDevice device = line.Ptys[i]->Snapshot();
    const std::string& port = line.Ptys[i]->Path();
    ASSERT_GT(device.Records().size(), 2u) << port;
    latestStart = std::max(latestStart, device.Records()[1].TimeUs);
    earliestEnd = std::min(earliestEnd, device.Records().back().TimeUs);
    if (i == 2) {
      EXPECT_FALSE(device.Restarted());
    } else {
      EXPECT_EQ(device.WrittenMemory(sim::mFlash), line.PaddedFlash()) << port;
      EXPECT_TRUE(device.Restarted()) << port;
    }
    // Each line of the log carries its port, and each device's exact log is in a file of its own.
    TLines own;
    for (const std::string& l : Lines(out.str()))
      if (l.rfind("[" + port + "] ", 0) == 0) own.push_back(l.substr(port.size() + 3));
    EXPECT_EQ(own.back(), "Port disconnected.") << port;
    const std::string logFile = line.Dir.File(port.substr(5).replace(port.substr(5).find('/'), 1, "_") + ".log");
    EXPECT_EQ(Lines(test::ReadFileBytes(logFile)), own) << logFile;
  }
  EXPECT_LT(latestStart, earliestEnd) << "every run's first page before any run's last frame";
  size_t prefixed = 0;
  for (const std::string& l : Lines(out.str())) prefixed += l[0] == '[' ? 1 : 0;
  EXPECT_EQ(prefixed, Lines(out.str()).size()) << "no line without its port";
  // The summary: a line per port, in the order given, and the failure's diagnostic.
  const TLines summary = Lines(err.str());
  for (size_t i = 0; i < 4; ++i) {
    const std::string want = line.Ptys[i]->Path() + (i == 2 ? ": transfer failed (exit 7)" : ": completed (exit 0)");
    bool found = false;
    for (const std::string& l : summary) found = found || l.rfind(want, 0) == 0;
    EXPECT_TRUE(found) << want << "\n" << err.str();
  }
  // The results file: its header, then one record per device, in the order they ended.
  const TLines records = Lines(test::ReadFileBytes(results));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], TResultsFile::Header);
  for (size_t i = 0; i < 4; ++i) {
    const std::string& port = line.Ptys[i]->Path();
    size_t found = 0;
    for (size_t r = 1; r < records.size(); ++r)
      if (records[r].find("," + port + ",upgrade," + line.Dir.File("fw.fw") + ",") != std::string::npos) {
        ++found;
        EXPECT_NE(records[r].find(i == 2 ? ",3,transfer failed,7," : ",3,completed,0,"), std::string::npos) << records[r];
      }
    EXPECT_EQ(found, 1u) << port;
  }
  // The summary gives each device its own time: the refused one ended long
  // before the others, not when the last of them did.
  auto timeOf = [&](size_t i) {
    for (const std::string& l : Lines(err.str()))
      if (l.rfind(line.Ptys[i]->Path() + ": ", 0) == 0) return std::stod(l.substr(l.find("), ") + 3));
    return 0.0;
  };
  for (size_t i : {0u, 1u, 3u}) EXPECT_LT(timeOf(2), timeOf(i)) << err.str();
  EXPECT_NE(err.str().find("kelvo: [" + line.Ptys[2]->Path() + "] the transfer to " + line.Ptys[2]->Path() +
                           " failed: Page number error."),
            std::string::npos)
      << err.str();
}

TEST(ProductionLine, JsonEventsCarryTheirPortAndAPortGivenTwiceIsAUsageError) {
  TLine4 line(Four());
  const std::string trace = line.Dir.File("trace.txt");
  std::vector<std::string> args = {"upgrade", "--json", "--trace", trace, "-p", line.Ptys[0]->Path(), "-p",
                                   line.Ptys[1]->Path(), line.Dir.File("fw.fw")};
  std::ostringstream out, err;
  cli::TCliContext context(out, err);
  EXPECT_EQ(cli::RunKelvo(args, context), kelvo::esOk) << err.str();
  size_t results = 0;
  for (const std::string& l : Lines(out.str())) {
    EXPECT_NE(l.find("\"port\":\"" + line.Ptys[0]->Path() + "\""), l.find("\"port\":\"" + line.Ptys[1]->Path() + "\""))
        << l;
    results += l.find("\"event\":\"result\"") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(results, 2u);
  // The shared trace names each line's port.
  for (size_t i = 0; i < 2; ++i)
    EXPECT_NE(test::ReadFileBytes(trace).find(line.Ptys[i]->Path() + "  TX   115200  FF 40 00 00"), std::string::npos);
  std::ostringstream out2, err2;
  cli::TCliContext twice(out2, err2);
  EXPECT_EQ(cli::RunKelvo({"upgrade", "-p", line.Ptys[0]->Path(), "--port=" + line.Ptys[0]->Path(),
                           line.Dir.File("fw.fw")},
                          twice),
            kelvo::esUsage);
  EXPECT_EQ(Lines(err2.str())[0], "kelvo: port " + line.Ptys[0]->Path() + " given twice");
  // The same device under two names (a link, as /dev/serial/by-id has, and its target).
  const std::string link = line.Dir.File("by-id-port");
  std::filesystem::create_symlink(line.Ptys[0]->Path(), link);
  std::ostringstream out3, err3;
  cli::TCliContext linked(out3, err3);
  const size_t before = line.Devices[0]->Records().size();
  EXPECT_EQ(cli::RunKelvo({"upgrade", "-p", link, "-p", line.Ptys[0]->Path(), line.Dir.File("fw.fw")}, linked),
            kelvo::esUsage);
  EXPECT_EQ(Lines(err3.str())[0], "kelvo: ports " + link + " and " + line.Ptys[0]->Path() + " are one device");
  EXPECT_EQ(line.Devices[0]->Records().size(), before) << "nothing sent";
}

// A thread the system will not start (a limit on processes): that port's run
// fails with its own line and record, the others run to their end, every
// port is given back and the process never aborts. The station alike.
TEST(ProductionLine, AThreadThatCannotStartFailsItsRunAlone) {
  TLine4 line(std::vector<sim::TDeviceOptions>(3));
  const std::string results = line.Dir.File("r.csv");
  std::vector<std::string> args = {"upgrade", "-q", "--results", results};
  const std::vector<std::string> ports = line.PortArgs();
  args.insert(args.end(), ports.begin(), ports.end());
  args.push_back(line.Dir.File("fw.fw"));
  std::ostringstream out, err;
  cli::TCliContext context(out, err);
  int starts = 0;
  context.StartThread = [&starts](std::function<void()> body) {
    if (++starts == 2) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  };
  EXPECT_EQ(cli::RunKelvo(args, context), kelvo::esInternal);
  const std::string& refused = line.Ptys[1]->Path();
  EXPECT_NE(err.str().find("kelvo: [" + refused + "] cannot start a thread for this port's run: " +
                           std::generic_category().message(EAGAIN)),
            std::string::npos)
      << err.str();
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(line.Ptys[i]->Snapshot().WrittenMemory(sim::mFlash), line.PaddedFlash()) << i;
  }
  EXPECT_TRUE(line.Ptys[1]->Snapshot().Records().empty()) << "nothing reached the port that had no run";
  const TLines records = Lines(test::ReadFileBytes(results));
  ASSERT_EQ(records.size(), 4u) << test::ReadFileBytes(results);
  size_t failed = 0;
  for (const std::string& r : records) failed += r.find("," + refused + ",") != std::string::npos &&
                                                 r.find(",internal error,1,") != std::string::npos;
  EXPECT_EQ(failed, 1u);
  for (const auto& pty : line.Ptys) {
    TCOMSocket next;
    EXPECT_TRUE(next.Connect(pty->Path(), 115200)) << pty->Path() << " given back";
  }
  // A station that cannot serve one of its ports says so and serves the others until stopped.
  std::ostringstream out2, err2;
  cli::TCliContext station(out2, err2);
  TStopRequest stop;
  station.Stop = &stop;
  station.StartThread = [&stop](std::function<void()>) -> std::thread {
    stop.Request();
    throw std::system_error(EAGAIN, std::generic_category());
  };
  EXPECT_EQ(cli::RunKelvo({"upgrade", "--station", "-p", line.Ptys[0]->Path(), line.Dir.File("fw.fw")}, station),
            kelvo::esInternal);
  EXPECT_NE(err2.str().find("the station cannot serve this port"), std::string::npos) << err2.str();
}

// One stop request (the command's Ctrl-C) stops every run through its
// closing steps, and every port is free again.
TEST(ProductionLine, OneStopStopsThemAll) {
  std::vector<sim::TDeviceOptions> options = Four();
  TLine4 line(options);
  std::vector<uint8_t> big(264 * 200, 0x5A);
  const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, big, {}, {});
  test::WriteFileBytes(line.Dir.File("big.fw"), std::string(file.begin(), file.end()));
  std::vector<std::string> args = {"upgrade", "-q"};
  const std::vector<std::string> ports = line.PortArgs();
  args.insert(args.end(), ports.begin(), ports.end());
  args.push_back(line.Dir.File("big.fw"));
  std::ostringstream out, err;
  cli::TCliContext context(out, err);
  TStopRequest stop;
  context.Stop = &stop;
  // The stop comes once every device has taken a few pages, however busy the machine.
  std::thread user([&] {
    auto started = [&] {
      for (const auto& pty : line.Ptys)
        if (pty->Snapshot().Records().size() < 4) return false;
      return true;
    };
    for (int i = 0; i < 1000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.Request();
  });
  EXPECT_EQ(cli::RunKelvo(args, context), kelvo::esStopped);
  user.join();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(line.Devices[i]->Restarted());
    EXPECT_NE(err.str().find(line.Ptys[i]->Path() + ": stopped (exit 9)"), std::string::npos) << err.str();
    TCOMSocket next;
    EXPECT_TRUE(next.Connect(line.Ptys[i]->Path(), 115200)) << "port " << i << " given back";
  }
}

// A station on one port: two boards in turn, each found by its boot loader,
// flashed once and recorded once; the station then stops when asked.
TEST(ProductionLine, AStationServesOneBoardAfterAnother) {
  test::TTempDir dir;
  TBytes flash(264 * 3 + 9);
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 5);
  const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, flash, {}, {});
  test::WriteFileBytes(dir.File("fw.fw"), std::string(file.begin(), file.end()));
  const std::string port = dir.File("station-port"), results = dir.File("results.csv");
  test::TStationRun station(
      {"upgrade", "--station", "--results", results, "--log-dir", dir.Path(), "-p", port, dir.File("fw.fw")});
  const std::ostringstream& out = station.Out;
  std::vector<std::unique_ptr<sim::TBootLoaderDevice>> boards;
  for (int board = 0; board < 2; ++board) {
    boards.push_back(std::make_unique<sim::TBootLoaderDevice>());
    sim::TPtySimulator pty(*boards.back());
    pty.Start();
    std::filesystem::create_symlink(pty.Path(), port);
    EXPECT_TRUE(test::WaitForRecords(results, static_cast<size_t>(board) + 1)) << "board " << board + 1;
    // The board goes away until the station has looked at the port without
    // it (two looks begun: the second after the port went); then the next
    // board comes.
    std::filesystem::remove(port);
    pty.Stop();
    station.WaitForLooks(2);
  }
  EXPECT_EQ(station.Stop(), kelvo::esOk);
  EXPECT_EQ(test::RecordCount(results), 2u) << "each board recorded once";
  TBytes padded = flash;
  padded.resize(264 * 4, 0);
  for (const auto& board : boards) {
    EXPECT_EQ(board->WrittenMemory(sim::mFlash), padded);
    EXPECT_TRUE(board->Restarted());
  }
  EXPECT_NE(out.str().find("[" + port + " #1] Upgrade completed."), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("[" + port + " #2] Upgrade completed."), std::string::npos);
  EXPECT_EQ(out.str().find("#3]"), std::string::npos) << "no third board";
  // Each board's exact log in a file of its own.
  for (const char* suffix : {"-1.log", "-2.log"}) {
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 6 && name.compare(name.size() - 6, 6, suffix) == 0) log = entry.path().string();
    }
    ASSERT_FALSE(log.empty()) << suffix;
    const TLines lines = Lines(test::ReadFileBytes(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Reading file...");
    EXPECT_EQ(lines.back(), "Port disconnected.");
  }
}

// A station followed by a program: --json makes its standard output the
// station's events, one object a line, numbered from 1 without a gap, from
// its start to its end; standard error says what it says without them.
TEST(ProductionLine, AStationWithJsonWritesItsEventsFromStartToEnd) {
  test::TTempDir dir;
  const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, TBytes(264 * 2, 0x3C), {}, {});
  test::WriteFileBytes(dir.File("fw.fw"), std::string(file.begin(), file.end()));
  const std::string port = dir.File("station-port"), results = dir.File("results.csv");
  sim::TBootLoaderDevice board;
  sim::TPtySimulator pty(board);
  pty.Start();
  std::filesystem::create_symlink(pty.Path(), port);
  test::TStationRun station({"upgrade", "--station", "--json", "--results", results, "-p", port, dir.File("fw.fw")});
  EXPECT_TRUE(test::WaitForRecords(results, 1));
  EXPECT_EQ(station.Stop(), kelvo::esOk);
  std::vector<nlohmann::json> events;
  for (const std::string& line : Lines(station.Out.str())) events.push_back(nlohmann::json::parse(line));
  ASSERT_GE(events.size(), 4u) << station.Out.str();
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], i + 1) << events[i].dump();
  EXPECT_EQ(events.front()["event"], "station");
  EXPECT_EQ(events.front()["ports"], nlohmann::json::array({port}));
  EXPECT_EQ(events.back()["event"], "station_end");
  EXPECT_EQ(events.back()["exit"], 0);
  const auto result = std::find_if(events.begin(), events.end(), [](const nlohmann::json& e) { return e["event"] == "result"; });
  ASSERT_NE(result, events.end());
  EXPECT_EQ((*result)["status"], "completed");
  EXPECT_EQ((*result)["port"], port);
  EXPECT_EQ((*result)["board"], 1);
  EXPECT_EQ((*result)["record"].get<std::string>().size(), 36u) << "the record's id";
  EXPECT_NE(station.Err.str().find(port + " #1: completed (exit 0)"), std::string::npos) << station.Err.str();
  pty.Stop();
}

// Two stations on one port, and a board that stays in its boot loader: a
// station that finds the port held by the other says so once and waits; it
// never takes "held" for "the board has gone", so the board is not flashed
// again and again (at most once by each).
TEST(ProductionLine, TwoStationsOnOnePortDoNotFlashTheBoardAgainAndAgain) {
  TLine4 line(std::vector<sim::TDeviceOptions>(1));
  const std::string results = line.Dir.File("r.csv");
  TStopRequest stop;
  std::atomic<int> looks{0};
  std::ostringstream out[2], err[2];
  std::vector<std::unique_ptr<cli::TCliContext>> contexts;
  for (int i = 0; i < 2; ++i) {
    contexts.push_back(std::make_unique<cli::TCliContext>(out[i], err[i]));
    contexts.back()->Stop = &stop;
    contexts.back()->MakeSerial = [&looks] {
      ++looks;
      return CreateSystemSerialDevice();
    };
  }
  std::vector<std::thread> stations;
  for (int i = 0; i < 2; ++i)
    stations.emplace_back([&, i] {
      cli::RunKelvo({"upgrade", "--station", "-q", "--results", results, "-p", line.Ptys[0]->Path(),
                     line.Dir.File("fw.fw")},
                    *contexts[static_cast<size_t>(i)]);
    });
  auto records = [&] {
    return std::filesystem::exists(results) ? Lines(test::ReadFileBytes(results)).size() - 1 : 0u;
  };
  for (int i = 0; i < 1000 && records() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Both stations look a good many times more (about once a second each).
  const int seen = looks;
  for (int i = 0; i < 2000 && looks < seen + 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.Request();
  for (std::thread& t : stations) t.join();
  EXPECT_GE(records(), 1u);
  EXPECT_LE(records(), 2u) << test::ReadFileBytes(results);
  size_t said = 0;
  for (const auto& e : err) {
    const std::string text = e.str();
    for (size_t at = text.find("the port is held by another program"); at != std::string::npos;
         at = text.find("the port is held by another program", at + 1))
      ++said;
  }
  EXPECT_GE(said, 1u) << err[0].str() << err[1].str();
}

// A device whose line goes away mid-transfer (the pseudo-terminal's other end
// closes, as a USB adapter pulled): the run ends at once with the port's
// status and says where, while the other ports go on.
TEST(ProductionLine, APortThatGoesAwayIsThePortsFailure) {
  std::vector<sim::TDeviceOptions> options(2);
  options[1].Faults = {sim::TFault{sim::fkHangUp, false, 5}};
  TLine4 line(options);
  std::vector<std::string> args = {"upgrade"};
  const std::vector<std::string> ports = line.PortArgs();
  args.insert(args.end(), ports.begin(), ports.end());
  args.push_back(line.Dir.File("fw.fw"));
  std::ostringstream out, err;
  cli::TCliContext context(out, err);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cli::RunKelvo(args, context), kelvo::esPort);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "no reply time-out waited";
  const std::string gone = line.Ptys[1]->Path();
  EXPECT_NE(out.str().find("[" + gone + "]    The port went away at flash page 5 of 13."), std::string::npos) << out.str();
  EXPECT_NE(err.str().find("kelvo: [" + gone + "] " + gone + " went away at flash page 5 of 13"), std::string::npos)
      << err.str();
  EXPECT_EQ(line.Ptys[0]->Snapshot().WrittenMemory(sim::mFlash), line.PaddedFlash());
}

}  // namespace
}  // namespace kelvo
