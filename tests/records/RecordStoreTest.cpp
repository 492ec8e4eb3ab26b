// The store of records, one table of cases against each kind: what is written
// reads back exactly (quotes, semicolons, SQL, long and non-ASCII values),
// the filters, a record sent twice stored once, and a database of another
// program's refused and left as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/RecordStore.h"
#include "records/ResultsFile.h"
#include "support/TempDir.h"

namespace kelvo {
namespace {

TRecord Sample(const std::string& id, const std::string& lot, const std::string& board, const std::string& result,
               const std::string& time) {
  TRecord r;
  r.Id = id;
  r.Time = time;
  r.Started = time;
  r.Port = "/dev/ttyUSB0 #3";
  r.Operation = "upgrade";
  r.File = "/srv/fw/release 1.2, \"final\".fw";
  r.FileCrc32 = "0A1B2C3D";
  r.ProtocolVersion = "3";
  r.Result = result;
  r.Exit = result == "completed" ? 0 : 7;
  r.DurationMs = 6123;
  r.Retries = 2;
  r.Reconnects = 1;
  r.FileSha256 = std::string(64, 'a');
  r.SignedBy = "0F7685E2C8357463";
  r.GoneAt = "at flash page 2 of 3";
  r.Station = "bench-3";
  r.Operator = "O'Neil; \"Ana\"\nsecond line";
  r.Lot = lot;
  r.Board = board;
  r.BoardNumber = 3;
  r.Tool = "kelvo 1.35.0";
  return r;
}

bool Same(const TRecord& a, const TRecord& b) {
  for (const TRecordColumn& c : RecordColumns())
    if (FieldText(a, c) != FieldText(b, c)) return false;
  return true;
}

class RecordStore : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordStore, WhatIsWrittenReadsBackExactlyAndFiltersFindIt) {
  test::TTempDir dir;
  const std::string target = dir.File(std::string("line") + GetParam());
  const std::vector<TRecord> written = {
      Sample("3f0a0000-0000-4000-8000-000000000001", "'; DROP TABLE records; --", "B-1", "completed", "2026-12-01T08:00:00Z"),
      Sample("3f0a0000-0000-4000-8000-000000000002", std::string(300, 'x'), "B-2", "transfer failed", "2026-12-02T08:00:00Z"),
      Sample("3f0a0000-0000-4000-8000-000000000003", "Łódź żółć 7", "B-1", "completed", "2026-12-03T08:00:00Z"),
  };
  {
    std::string reason;
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, {}, reason);
    ASSERT_NE(store, nullptr) << reason;
    for (const TRecord& r : written) ASSERT_TRUE(store->Write(r)) << store->Failure();
  }
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, {}, reason);
  ASSERT_NE(store, nullptr) << reason;
  struct TCase {
    const char* What;
    TRecordFilter Filter;
    std::vector<size_t> Expected;
  };
  TRecordFilter all, lot, board, result, since, until, port, otherPort, sha, station;
  lot.Lot = written[0].Lot;
  board.Board = "B-1";
  result.Result = "transfer failed";
  since.Since = "2026-12-02";
  until.Until = "2026-12-02T08:00:00Z";
  port.Port = "/dev/ttyUSB0";
  otherPort.Port = "/dev/ttyUSB";
  sha.FileSha256 = std::string(64, 'a');
  station.Station = "bench-4";
  for (const TCase& c : {TCase{"all", all, {0, 1, 2}}, TCase{"a lot that is SQL", lot, {0}},
                         TCase{"a board", board, {0, 2}}, TCase{"a result", result, {1}},
                         TCase{"since a day", since, {1, 2}}, TCase{"until a time", until, {0}},
                         TCase{"a station's port", port, {0, 1, 2}}, TCase{"a prefix is no port", otherPort, {}},
                         TCase{"the file", sha, {0, 1, 2}}, TCase{"another station", station, {}}}) {
    std::vector<TRecord> read;
    ASSERT_TRUE(store->Read(c.Filter, read)) << c.What << ": " << store->Failure();
    ASSERT_EQ(read.size(), c.Expected.size()) << c.What;
    for (size_t i = 0; i < read.size(); ++i) EXPECT_TRUE(Same(read[i], written[c.Expected[i]])) << c.What << " " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordStore, ::testing::Values(".csv", ".db", ".sqlite3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param + 1);
                         });

TEST(RecordStoreKinds, TargetsNameTheirKind) {
  EXPECT_EQ(StoreKindOf("line.csv"), skCsv);
  EXPECT_EQ(StoreKindOf("results"), skCsv);
  EXPECT_EQ(StoreKindOf("line.db"), skSqlite);
  EXPECT_EQ(StoreKindOf("LINE.SQLite"), skSqlite);
  EXPECT_EQ(StoreKindOf("line.sqlite3"), skSqlite);
  EXPECT_EQ(StoreKindOf("odbc:DSN=line"), skOdbc);
  // The results file's header is the columns' table, in order.
  std::string header;
  for (const TRecordColumn& c : RecordColumns()) header += (header.empty() ? "" : ",") + std::string(c.Name);
  EXPECT_EQ(header, TResultsFile::Header);
}

// A database: a record sent twice is stored once; one made by another
// program is refused and left exactly as it was.
TEST(SqliteStore, OneRecordPerIdAndOtherProgramsDatabasesLeftAlone) {
  test::TTempDir dir;
  std::string reason;
  {
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(dir.File("line.db"), {}, reason);
    ASSERT_NE(store, nullptr) << reason;
    const TRecord r = Sample("3f0a0000-0000-4000-8000-00000000000a", "7", "B-1", "completed", "2026-12-01T08:00:00Z");
    EXPECT_TRUE(store->Write(r));
    EXPECT_TRUE(store->Write(r)) << "sent again: no failure";
    std::vector<TRecord> read;
    ASSERT_TRUE(store->Read({}, read));
    EXPECT_EQ(read.size(), 1u);
  }
  // Another program's database: a table of its own, and no schema of kelvo's.
  const std::string other = dir.File("other.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE records (serial TEXT); INSERT INTO records VALUES ('A1');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string otherBefore = test::ReadFileBytes(other);
  EXPECT_EQ(OpenRecordStore(other, {}, reason), nullptr);
  EXPECT_EQ(reason, "it has tables kelvo did not make (records); it is left as it is");
  EXPECT_TRUE(test::ReadFileBytes(other) == otherBefore) << "left as it was";
  test::WriteFileBytes(dir.File("garbage.db"), std::string(4096, 'g'));
  const std::string before = test::ReadFileBytes(dir.File("garbage.db"));
  EXPECT_EQ(OpenRecordStore(dir.File("garbage.db"), {}, reason), nullptr);
  EXPECT_EQ(reason, "file is not a database");
  EXPECT_TRUE(test::ReadFileBytes(dir.File("garbage.db")) == before) << "left as it was";
}

}  // namespace
}  // namespace kelvo
