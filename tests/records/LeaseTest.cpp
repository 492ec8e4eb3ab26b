// Numbers leased ahead: by the database in blocks (numbers given back
// first, never past a counter's end, distinct across stations), and by a
// station through its spool (taken while the database is held, settled with
// the records, a killed station's lease taken over and its unfinished
// boards' numbers voided).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Process.h"
#include "base/Text.h"
#include "records/RecordStore.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

namespace kelvo {
namespace {

TStoreOptions OptionsIn(const test::TTempDir& dir) {
  TStoreOptions options;
  options.Spool = dir.File("spool.db");
  options.Password = test::TestServerPassword();
  return options;
}

class Leases : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "odbc" && !test::HasTestServer())
      GTEST_SKIP() << "no database server: scripts/test starts one (scripts/postgres)";
  }
  std::string Target(const test::TTempDir& dir) const {
    return std::string(GetParam()) == "odbc" ? test::TestServerTarget() : dir.File("line.db");
  }
};

TEST_P(Leases, ABlockOnceNeverPastTheEndAndWhatIsGivenBackFirst) {
  test::TTempDir dir;
  const std::string target = Target(dir);
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, OptionsIn(dir), reason);
  ASSERT_NE(store, nullptr) << reason;
  const TRecordStore::TCounter serial{"serial", 1000, 1, 1020};
  std::vector<uint64_t> first, second, third;
  ASSERT_EQ(store->Lease(serial, "bench/1", 16, first), TRecordStore::rsReserved) << store->Failure();
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(*std::min_element(first.begin(), first.end()), 1000u);
  ASSERT_EQ(store->Lease(serial, "bench/2", 16, second), TRecordStore::rsReserved) << store->Failure();
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<uint64_t>{1016, 1017, 1018, 1019, 1020})) << "the last lease is short";
  EXPECT_EQ(store->Lease(serial, "bench/2", 16, third), TRecordStore::rsExhausted);
  EXPECT_TRUE(third.empty());
  uint64_t value = 0;
  EXPECT_EQ(store->Reserve(serial, {NewRecordId(), "B-1", "bench/3"}, value), TRecordStore::rsExhausted);

  std::vector<TRecordStore::TLeaseRow> leases;
  ASSERT_TRUE(store->Leases(leases)) << store->Failure();
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0].Holder, "bench/1");
  EXPECT_EQ(leases[0].Count, 16u);
  EXPECT_EQ(leases[1].Lowest, 1016u);
  EXPECT_EQ(leases[1].Highest, 1020u);

  // A number a board took is given to its record with the record, once;
  // numbers given back go out again before any other, lowest first.
  TRecord record;
  record.Id = NewRecordId();
  record.Result = "completed";
  record.Board = "B-7";
  record.Settles = "used";
  record.Taken = {{"serial", 1000}};
  ASSERT_TRUE(store->Write(record)) << store->Failure();
  TRecord thief = record;
  thief.Id = NewRecordId();
  ASSERT_TRUE(store->Write(thief)) << store->Failure();
  ASSERT_TRUE(store->GiveBack("serial", {1005, 1003, 1000})) << store->Failure();
  ASSERT_EQ(store->Reserve(serial, {NewRecordId(), "B-8", "bench/3"}, value), TRecordStore::rsReserved)
      << store->Failure();
  EXPECT_EQ(value, 1003u) << "1000 is the board's: given back, it stays used";
  std::vector<uint64_t> again;
  ASSERT_EQ(store->Lease(serial, "bench/3", 4, again), TRecordStore::rsReserved) << store->Failure();
  EXPECT_EQ(again, std::vector<uint64_t>{1005});

  TRecordFilter filter;
  std::vector<TRecord> read;
  ASSERT_TRUE(store->Read(filter, read));
  ASSERT_EQ(read.size(), 2u);
  const TRecordStore::TEarlier earlier{"", "serial", true, 1000};
  std::map<std::string, uint64_t> numbers;
  ASSERT_TRUE(store->Recall(earlier, {NewRecordId(), "B-7", "bench/4"}, numbers)) << store->Failure();
  EXPECT_EQ(numbers, (std::map<std::string, uint64_t>{{"serial", 1000}})) << "the number went to the first record";
}

// Four stations leasing from one counter at once (each its own connection):
// every number once, none past the end.
TEST_P(Leases, StationsLeasingAtOnceGetDistinctNumbers) {
  test::TTempDir dir;
  const std::string target = Target(dir);
  const TStoreOptions options = OptionsIn(dir);
  std::string reason;
  {
    const std::unique_ptr<TRecordStore> first = OpenRecordStore(target, options, reason);
    ASSERT_NE(first, nullptr) << reason;
  }
  const TRecordStore::TCounter serial{"serial", 1, 1, 200};
  std::vector<uint64_t> numbers[4];
  std::thread stations[4];
  for (int s = 0; s < 4; ++s)
    stations[s] = std::thread([&, s] {
      std::string why;
      const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, why);
      ASSERT_NE(store, nullptr) << why;
      for (;;) {
        std::vector<uint64_t> lease;
        const TRecordStore::TReserve got = store->Lease(serial, Format("station-%d/1", s), 7, lease);
        if (got == TRecordStore::rsExhausted) break;
        ASSERT_EQ(got, TRecordStore::rsReserved) << store->Failure();
        numbers[s].insert(numbers[s].end(), lease.begin(), lease.end());
      }
    });
  for (std::thread& station : stations) station.join();
  std::vector<uint64_t> all;
  for (const auto& n : numbers) all.insert(all.end(), n.begin(), n.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 200u);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1) << "distinct, none past the end";
}

INSTANTIATE_TEST_SUITE_P(Databases, Leases, ::testing::Values(".db", "odbc"),
                         [](const auto& info) { return std::string(info.param) == "odbc" ? "odbc" : "db"; });

// A database held by another program: what the lease book holds is all
// the station has.
class THeld {
 public:
  explicit THeld(const std::string& path) {
    sqlite3_open(path.c_str(), &Db);
    sqlite3_exec(Db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  ~THeld() {
    sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(Db);
  }

 private:
  sqlite3* Db = nullptr;
};

// Each number of counter with its state and record, as the file has them.
std::map<uint64_t, std::pair<std::string, std::string>> Numbers(const std::string& path, const std::string& counter) {
  std::map<uint64_t, std::pair<std::string, std::string>> numbers;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db, "SELECT value, state, record_id FROM kelvo_values WHERE counter = ?", -1, &row, nullptr);
  sqlite3_bind_text(row, 1, counter.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(row) == SQLITE_ROW)
    numbers[static_cast<uint64_t>(sqlite3_column_int64(row, 0))] = {
        reinterpret_cast<const char*>(sqlite3_column_text(row, 1)),
        reinterpret_cast<const char*>(sqlite3_column_text(row, 2))};
  sqlite3_finalize(row);
  sqlite3_close(db);
  return numbers;
}

// Waits (up to 10 s) until done() says so.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

const TRecordStore::TCounter Serial{"serial", 1000, 1, 999999};

TRecord Completed(const std::string& id, const std::string& board) {
  TRecord record;
  record.Id = id;
  record.Result = "completed";
  record.Board = board;
  record.Settles = "used";
  return record;
}

TEST(StationLease, BoardsTakeTheirNumbersWhileTheDatabaseIsHeldAndTheyAreSettledWithTheRecords) {
  test::TTempDir dir;
  const std::string target = dir.File("line.db");
  TStoreOptions options = OptionsIn(dir);
  options.LockWaitMs = 100;
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  const std::string me = "bench/" + std::to_string(ThisProcessId());
  store->UseLeases({Serial}, me, 4);
  std::vector<std::string> ids;
  uint64_t value = 0;
  ASSERT_EQ(store->Reserve(Serial, {ids.emplace_back(NewRecordId()), "", me}, value), TRecordStore::rsReserved)
      << store->Failure();
  EXPECT_EQ(value, 1000u);
  {
    const THeld held(target);
    // The lease (refilled at half to 4 again) serves boards meanwhile; their
    // records wait in the spool.
    std::set<uint64_t> taken{value};
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(store->Reserve(Serial, {ids.emplace_back(NewRecordId()), "", me}, value), TRecordStore::rsReserved)
          << store->Failure();
      EXPECT_TRUE(taken.insert(value).second);
    }
    for (const std::string& id : ids) ASSERT_TRUE(store->Write(Completed(id, "")));
  }
  TRecordStore::TSpoolCount count;
  ASSERT_TRUE(Eventually([&] { return store->Flush(count) && count.Left == 0; })) << store->Failure();
  ASSERT_TRUE(store->EndLeases()) << store->Failure();
  std::set<std::string> records;
  for (const auto& [number, state] : Numbers(target, "serial")) {
    if (state.second.empty()) {
      EXPECT_EQ(state.first, "returned") << number << ": a number no board took is given back";
      continue;
    }
    EXPECT_EQ(state.first, "used") << number;
    EXPECT_TRUE(records.insert(state.second).second) << number << ": one record a number";
  }
  EXPECT_EQ(records.size(), 4u);
}

// A station killed while it held a lease: the next one started on it takes
// over its free numbers (the database still held), voids the numbers of the
// board it was programming, and settles those of the board whose record
// waited in the spool with that record.
TEST(StationLease, AKilledStationsLeaseIsTakenOverAndItsUnfinishedBoardsNumbersVoided) {
  test::TTempDir dir;
  const std::string target = dir.File("line.db");
  TStoreOptions options = OptionsIn(dir);
  options.LockWaitMs = 100;
  const std::string killed = "bench/999999999", me = "bench/" + std::to_string(ThisProcessId());
  ASSERT_FALSE(ProcessRuns(999999999));
  const std::string unfinished = NewRecordId(), spooled = NewRecordId();
  std::string reason;
  {
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
    ASSERT_NE(store, nullptr) << reason;
    store->UseLeases({Serial}, killed, 8);
    uint64_t value = 0;
    ASSERT_EQ(store->Reserve(Serial, {unfinished, "", killed}, value), TRecordStore::rsReserved) << store->Failure();
    ASSERT_EQ(store->Reserve(Serial, {spooled, "", killed}, value), TRecordStore::rsReserved) << store->Failure();
    const THeld held(target);
    ASSERT_TRUE(store->Write(Completed(spooled, "")));
    // Killed: no end of the lease.
  }
  std::set<uint64_t> mine;
  {
    const THeld held(target);
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
    ASSERT_NE(store, nullptr) << reason;
    store->UseLeases({Serial}, me, 8);
    for (int i = 0; i < 6; ++i) {
      uint64_t value = 0;
      ASSERT_EQ(store->Reserve(Serial, {NewRecordId(), "", me}, value), TRecordStore::rsReserved) << store->Failure();
      EXPECT_TRUE(mine.insert(value).second);
      EXPECT_GE(value, 1002u) << "never the killed station's boards' numbers";
    }
  }
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  store->UseLeases({Serial}, me, 8);
  ASSERT_TRUE(Eventually([&] {
    const auto numbers = Numbers(target, "serial");
    return numbers.at(1000).first == "void" && numbers.at(1001).first == "used";
  })) << "the unfinished board's number void, the spooled record's used";
  const auto numbers = Numbers(target, "serial");
  EXPECT_EQ(numbers.at(1000).second, unfinished);
  EXPECT_EQ(numbers.at(1001).second, spooled);
  for (const uint64_t n : mine) EXPECT_EQ(numbers.at(n).first, "leased") << n << ": taken, its record not yet made";
  EXPECT_EQ(*mine.begin(), 1002u) << "the killed station's free numbers first";
}

// A line's record is on the disk once it is made: one whose turn to be
// written never came (the station killed while an earlier record waited
// for the database) is sent by the next start, with its lease's numbers.
TEST(StationLease, ARecordKeptBeforeItsTurnSurvivesAKill) {
  test::TTempDir dir;
  const std::string target = dir.File("line.db");
  TStoreOptions options = OptionsIn(dir);
  options.KeepAhead = true;
  const std::string me = "bench/" + std::to_string(ThisProcessId());
  const std::string id = NewRecordId();
  std::string reason;
  {
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
    ASSERT_NE(store, nullptr) << reason;
    store->UseLeases({Serial}, me, 4);
    uint64_t value = 0;
    ASSERT_EQ(store->Reserve(Serial, {id, "B-1", me}, value), TRecordStore::rsReserved) << store->Failure();
    ASSERT_TRUE(store->Keep(Completed(id, "B-1")));
    // Killed before Write.
  }
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  std::vector<TRecord> read;
  ASSERT_TRUE(store->Read({}, read)) << store->Failure();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].Id, id);
  EXPECT_EQ(Numbers(target, "serial").at(1000), std::make_pair(std::string("used"), id));
}

}  // namespace
}  // namespace kelvo
