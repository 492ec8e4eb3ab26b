// A port that goes away mid-run and comes back under the same name: kelvo
// upgrade --reconnect against a simulated device whose pseudo-terminal is
// closed at a chosen point and opened anew behind the same link, the device
// powered throughout, through the real serial code.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "cli/Cli.h"
#include "records/RecordStore.h"
#include "firmware/FirmwareWriter.h"
#include "serial/COMSocket.h"
#include "sim/posix/PtySimulator.h"
#include "support/StationRun.h"
#include "support/TempDir.h"

namespace kelvo {
namespace {

using TBytes = std::vector<uint8_t>;

TBytes Pattern(size_t size, int seed) {
  TBytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 5 + seed);
  return bytes;
}

// Three pages in each section: the session's pages 1-3 are flash, 4-6
// EEPROM, 7-9 flash_rbf.
const TBytes Flash = Pattern(264 * 3, 1), Eeprom = Pattern(32 * 3, 2), Rbf = Pattern(264 * 3, 3);

struct TDrop {
  const char* Where;
  sim::TFault Fault;  // an unplug fault, its DelayMs set by the row
};

void PrintTo(const TDrop& drop, std::ostream* os) { *os << drop.Where; }

// A record's field under the header's column name (no field here is quoted).
std::string Column(const std::vector<std::string>& records, size_t row, const std::string& name) {
  auto split = [](const std::string& line) {
    std::vector<std::string> fields(1);
    for (const char c : line) {
      if (c == ',')
        fields.emplace_back();
      else
        fields.back().push_back(c);
    }
    return fields;
  };
  const std::vector<std::string> header = split(records.at(0)), fields = split(records.at(row));
  for (size_t i = 0; i < header.size() && i < fields.size(); ++i)
    if (header[i] == name) return fields[i];
  return "(no " + name + ")";
}

sim::TFault Unplug(bool version, uint32_t page, uint32_t bytes = 0) {
  sim::TFault f;
  f.Kind = sim::fkUnplug;
  f.Version = version;
  f.Page = page;
  f.Bytes = bytes;
  return f;
}

const TDrop Drops[] = {
    {"the version wait", Unplug(true, 0)},
    {"just after the speed change", Unplug(false, 0)},
    {"the first flash page, mid-frame", Unplug(false, 0, 50)},
    {"a middle flash page", Unplug(false, 1)},
    {"the last flash page, mid-frame", Unplug(false, 2, 100)},
    {"the first EEPROM page", Unplug(false, 3)},
    {"a middle EEPROM page, mid-frame", Unplug(false, 4, 20)},
    {"the last EEPROM page", Unplug(false, 5)},
    {"the first flash_rbf page, in its command frame", Unplug(false, 6, 5)},
    {"a middle flash_rbf page", Unplug(false, 7)},
    {"the last flash_rbf page, mid-frame", Unplug(false, 8, 200)},
    {"just before the restart frame", Unplug(false, 9)},
};

// A device behind a link that the unplug takes away and brings back.
struct TRig {
  explicit TRig(sim::TDeviceOptions options) : Device(options), Pty(Device) {
    const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, Flash, Eeprom, Rbf);
    test::WriteFileBytes(Dir.File("fw.fw"), std::string(file.begin(), file.end()));
    EXPECT_TRUE(Pty.Link(Port()));
    Pty.Start();
  }
  std::string Port() const { return Dir.File("port"); }
  int Run(std::vector<std::string> options) {
    std::vector<std::string> args = {"upgrade", "-p", Port()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(Dir.File("fw.fw"));
    cli::TCliContext context(Out, Err);
    const int status = cli::RunKelvo(args, context);
    Pty.Stop();
    return status;
  }
  bool HoldsTheFile() const {
    return Device.WrittenMemory(sim::mFlash) == Flash && Device.WrittenMemory(sim::mEeprom) == Eeprom &&
           Device.WrittenMemory(sim::mFlashRbf) == Rbf && Device.Restarted();
  }
  test::TTempDir Dir;
  sim::TBootLoaderDevice Device;
  sim::TPtySimulator Pty;
  std::ostringstream Out, Err;
};

class PortComesBack : public ::testing::TestWithParam<std::tuple<TDrop, uint32_t>> {};

TEST_P(PortComesBack, TheWholeRunAgainAndTheDeviceHoldsTheFile) {
  const auto& [drop, goneMs] = GetParam();
  sim::TDeviceOptions options;
  options.LineRate = true;
  options.Faults = {drop.Fault};
  options.Faults[0].DelayMs = goneMs;
  TRig rig(options);
  const std::string results = rig.Dir.File("r.csv");
  EXPECT_EQ(rig.Run({"--reconnect", "10", "--results", results}), kelvo::esOk) << drop.Where << "\n" << rig.Err.str();
  EXPECT_TRUE(rig.HoldsTheFile()) << drop.Where << "\n" << rig.Device.Transcript();
  const std::string err = rig.Err.str();
  EXPECT_NE(err.find("kelvo: " + rig.Port() + " went away "), std::string::npos) << err;
  EXPECT_NE(err.find(" is back after "), std::string::npos) << err;
  // The log: the first connection's lines up to the drop, then a whole run.
  const std::vector<std::string> lines = test::SplitLines(rig.Out.str());
  size_t connecting = 0;
  for (const std::string& l : lines) connecting += l == "Connecting...." ? 1 : 0;
  EXPECT_EQ(connecting, 2u) << rig.Out.str();
  EXPECT_EQ(lines.back(), "Port disconnected.");
  // Two attempts, two records: the one that lost its port, where it went,
  // then the one after the return.
  const std::vector<std::string> records = test::SplitLines(test::ReadFileBytes(results));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Column(records, 1, "result"), "port gone");
  EXPECT_EQ(Column(records, 1, "exit"), "4");
  EXPECT_EQ(Column(records, 1, "reconnects"), "0");
  EXPECT_EQ(err.find("went away " + Column(records, 1, "gone_at") + ";") == std::string::npos, false)
      << Column(records, 1, "gone_at") << "\n" << err;
  EXPECT_EQ(Column(records, 2, "result"), "completed");
  EXPECT_EQ(Column(records, 2, "reconnects"), "1");
  EXPECT_EQ(Column(records, 2, "gone_at"), "");
}

std::string DropName(const ::testing::TestParamInfo<std::tuple<TDrop, uint32_t>>& info) {
  std::string name;
  for (const char* c = std::get<0>(info.param).Where; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name + "_" + std::to_string(std::get<1>(info.param)) + "ms";
}

INSTANTIATE_TEST_SUITE_P(Drops, PortComesBack,
                         ::testing::Combine(::testing::ValuesIn(Drops), ::testing::Values(500u, 3000u)), DropName);

// A port that does not come back within --reconnect ends the run with the
// port's status, naming the port and the wait, wherever it went.
TEST(PortComesBack, NotInTimeIsThePortsFailure) {
  for (const TDrop& drop : {Drops[0], Drops[4], Drops[11]}) {
    sim::TDeviceOptions options;
    options.Faults = {drop.Fault};
    options.Faults[0].DelayMs = 2500;
    TRig rig(options);
    EXPECT_EQ(rig.Run({"--reconnect", "1"}), kelvo::esPort) << drop.Where;
    EXPECT_NE(rig.Err.str().find(" and did not come back within 1 s"), std::string::npos) << rig.Err.str();
  }
}

// Without --reconnect a drop ends the run at once, as it did.
TEST(PortComesBack, NoReconnectAskedEndsTheRun) {
  sim::TDeviceOptions options;
  options.Faults = {Drops[3].Fault};
  options.Faults[0].DelayMs = 300;
  TRig rig(options);
  EXPECT_EQ(rig.Run({}), kelvo::esPort);
  EXPECT_NE(rig.Err.str().find(rig.Port() + " went away at flash page "), std::string::npos) << rig.Err.str();
  EXPECT_EQ(rig.Err.str().find("waiting"), std::string::npos) << rig.Err.str();
}

// A device that stayed powered may still wait for the page after the last it
// took: its refusal of page 1 is said as such (power it off and on), never
// guessed past; one that begins a new session on the version request takes
// the run again.
TEST(PortComesBack, ADeviceThatKeptItsPlaceIsToldApart) {
  for (const bool keepPlace : {true, false}) {
    sim::TDeviceOptions options;
    options.Strict = !keepPlace;
    options.KeepPlace = keepPlace;
    options.Faults = {Drops[4].Fault};  // two pages taken: page 1 is neither the last nor the next
    options.Faults[0].DelayMs = 200;
    TRig rig(options);
    const int status = rig.Run({"--reconnect", "5", "--json"});
    const std::string out = rig.Out.str();
    EXPECT_NE(out.find(R"({"event":"reconnect","port":")" + rig.Port() +
                       R"(","at":"at flash page )"),
              std::string::npos)
        << out;
    if (keepPlace) {
      EXPECT_EQ(status, kelvo::esTransfer);
      EXPECT_NE(rig.Err.str().find("kept its place from before the drop. Power the device off and on, then run again"),
                std::string::npos)
          << rig.Err.str();
      EXPECT_FALSE(rig.Device.Restarted());
    } else {
      EXPECT_EQ(status, kelvo::esOk) << rig.Err.str();
      EXPECT_TRUE(rig.HoldsTheFile());
      EXPECT_NE(out.find(R"("reconnects":1)"), std::string::npos) << out;
    }
  }
}

// At most three returns a run: a port that goes a fourth time ends it.
TEST(PortComesBack, AtMostThreeTimes) {
  sim::TDeviceOptions options;
  // The session's acknowledged pages count on through the runs: each run
  // after a return gets two pages further before its port goes.
  for (uint32_t i = 0; i < 4; ++i) {
    options.Faults.push_back(Unplug(false, 1 + 2 * i));
    options.Faults.back().DelayMs = 100;
  }
  TRig rig(options);
  EXPECT_EQ(rig.Run({"--reconnect", "5"}), kelvo::esPort);
  EXPECT_NE(rig.Err.str().find("(3 of 3)"), std::string::npos) << rig.Err.str();
  EXPECT_NE(rig.Err.str().find("once more, after coming back 3 times"), std::string::npos) << rig.Err.str();
}

// A station on one port name, three boards plugged in one after another,
// the second unplugged at a middle page and plugged back: four records, the
// second board's half-written attempt among them, its second with the
// return counted, and every board holding the file.
TEST(PortComesBack, AStationServesBoardsAsTheyArePluggedIn) {
  test::TTempDir dir;
  const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, Flash, Eeprom, Rbf);
  test::WriteFileBytes(dir.File("fw.fw"), std::string(file.begin(), file.end()));
  const std::string port = dir.File("port"), results = dir.File("r.csv");
  test::TStationRun station({"upgrade", "--station", "--results", results, "-p", port, dir.File("fw.fw")});
  // The records of completed runs: a board is served once its run completed
  // (none while the station has not made the file yet).
  const auto completed = [&results] {
    size_t n = 0;
    if (!std::filesystem::exists(results)) return n;
    for (const std::string& line : test::SplitLines(test::ReadFileBytes(results)))
      n += line.find(",completed,0,") != std::string::npos ? 1 : 0;
    return n;
  };
  std::vector<std::unique_ptr<sim::TBootLoaderDevice>> boards;
  for (size_t board = 0; board < 3; ++board) {
    sim::TDeviceOptions options;
    if (board == 1) {
      options.Faults = {Unplug(false, 4)};
      options.Faults[0].DelayMs = 700;
    }
    boards.push_back(std::make_unique<sim::TBootLoaderDevice>(options));
    {
      sim::TPtySimulator pty(*boards.back());
      ASSERT_TRUE(pty.Link(port));
      pty.Start();
      for (int i = 0; i < 400 && completed() < board + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(completed(), board + 1) << station.Err.str();
    }
    // Unplugged (the link goes with the line) until the station has looked
    // without it: then the next board.
    station.WaitForLooks(2);
  }
  EXPECT_EQ(station.Stop(), kelvo::esOk);
  const std::vector<std::string> lines = test::SplitLines(test::ReadFileBytes(results));
  // Each board: its attempts in order, the last completed with every drop
  // before it counted; the second board's drop at its EEPROM page has a
  // record of its own, saying where.
  for (size_t board = 0; board < 3; ++board) {
    std::vector<size_t> rows;
    for (size_t row = 1; row < lines.size(); ++row)
      if (Column(lines, row, "port") == port + " #" + std::to_string(board + 1)) rows.push_back(row);
    ASSERT_FALSE(rows.empty()) << board;
    const size_t last = rows.back();
    EXPECT_EQ(Column(lines, last, "result"), "completed") << lines[last];
    EXPECT_EQ(Column(lines, last, "reconnects"), std::to_string(rows.size() - 1)) << lines[last];
    bool eepromDrop = false;
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
      EXPECT_EQ(Column(lines, rows[i], "result"), "port gone") << lines[rows[i]];
      // Page 1's answer or page 2's frame: whichever the line was at when it went.
      eepromDrop = eepromDrop || Column(lines, rows[i], "gone_at").rfind("at EEPROM page ", 0) == 0;
    }
    EXPECT_EQ(eepromDrop, board == 1) << board;
    EXPECT_EQ(boards[board]->WrittenMemory(sim::mFlash), Flash);
    EXPECT_EQ(boards[board]->WrittenMemory(sim::mEeprom), Eeprom);
    EXPECT_TRUE(boards[board]->Restarted());
  }
  EXPECT_NE(station.Err.str().find("[" + port + " #2] " + port + " is back after "), std::string::npos)
      << station.Err.str();
}

// A record that waits for its store (a SQLite file another program holds
// for longer than the record's bound) never holds the port: a board plugged
// 1.5 s after the one before it left is served while that one's record still
// waits, and no record is lost.
TEST(PortComesBack, ARecordWaitingForItsStoreNeverBlindsTheStation) {
  test::TTempDir dir;
  const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, Flash, Eeprom, Rbf);
  test::WriteFileBytes(dir.File("fw.fw"), std::string(file.begin(), file.end()));
  const std::string port = dir.File("port"), results = dir.File("line.db"), spool = dir.File("spool.db");
  test::TStationRun station(
      {"upgrade", "--station", "--results", results, "--spool", spool, "-p", port, dir.File("fw.fw")});
  // Another program takes the database once the station has made it.
  sqlite3* other = nullptr;
  for (int i = 0; i < 200 && !(std::filesystem::exists(results) && other); ++i) {
    if (std::filesystem::exists(results) && sqlite3_open(results.c_str(), &other) == SQLITE_OK &&
        sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(other);
      other = nullptr;
    }
    if (!other) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(other, nullptr) << "the database held";
  std::vector<std::unique_ptr<sim::TBootLoaderDevice>> boards;
  const auto served = [](const sim::TBootLoaderDevice& board) {
    for (int i = 0; i < 300 && !board.Restarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return board.Restarted();
  };
  const auto start = std::chrono::steady_clock::now();
  for (size_t board = 0; board < 2; ++board) {
    boards.push_back(std::make_unique<sim::TBootLoaderDevice>(sim::TDeviceOptions{}));
    sim::TPtySimulator pty(*boards.back());
    ASSERT_TRUE(pty.Link(port));
    pty.Start();
    ASSERT_TRUE(served(*boards.back())) << "board " << board + 1 << ": " << station.Err.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Unplugged; the next one 1.5 s later.
    if (board == 0) {
      pty.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "both served while the first record still waited for its store";
  EXPECT_EQ(boards[1]->WrittenMemory(sim::mFlash), Flash);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(station.Stop(), kelvo::esOk) << station.Err.str();
  TStoreOptions options;
  options.Spool = spool;
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(results, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  std::vector<TRecord> records;
  ASSERT_TRUE(store->Read({}, records));
  ASSERT_EQ(records.size(), 2u) << "none lost: " << station.Err.str();
  for (const TRecord& record : records) EXPECT_EQ(record.Result, "completed");
}

}  // namespace
}  // namespace kelvo
