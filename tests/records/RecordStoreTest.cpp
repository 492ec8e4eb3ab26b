// The store of records, one table of cases against each kind: what is written
// reads back exactly (quotes, semicolons, SQL, long and non-ASCII values),
// the filters, a record sent twice stored once, and a database of another
// program's refused and left as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Text.h"
#include "records/RecordSql.h"
#include "records/RecordStore.h"
#include "records/ResultsFile.h"
#include "records/Stores.h"
#include "support/TempDir.h"
#ifndef _WIN32
#include "support/Listener.h"
#endif
#include "support/TestServer.h"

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

// A kind's target in dir ("odbc": a schema of its own on the test server),
// with the spool in dir and the server's password.
std::string TargetOf(const std::string& kind, const test::TTempDir& dir) {
  return kind == "odbc" ? test::TestServerTarget() : dir.File("line" + kind);
}

TStoreOptions OptionsIn(const test::TTempDir& dir) {
  TStoreOptions options;
  options.Spool = dir.File("spool.db");
  options.Password = test::TestServerPassword();
  return options;
}

class RecordStore : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "odbc" && !test::HasTestServer())
      GTEST_SKIP() << "no database server: scripts/test starts one (scripts/postgres)";
  }
};

TEST_P(RecordStore, WhatIsWrittenReadsBackExactlyAndFiltersFindIt) {
  test::TTempDir dir;
  const std::string target = TargetOf(GetParam(), dir);
  const TStoreOptions options = OptionsIn(dir);
  const std::vector<TRecord> written = {
      Sample("3f0a0000-0000-4000-8000-000000000001", "'; DROP TABLE records; --", "B-1", "completed", "2026-12-01T08:00:00Z"),
      Sample("3f0a0000-0000-4000-8000-000000000002", std::string(300, 'x'), "B-2", "transfer failed", "2026-12-02T08:00:00Z"),
      Sample("3f0a0000-0000-4000-8000-000000000003", "Łódź żółć 7", "B-1", "completed", "2026-12-03T08:00:00Z"),
  };
  {
    std::string reason;
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
    ASSERT_NE(store, nullptr) << reason;
    for (const TRecord& r : written) ASSERT_TRUE(store->Write(r)) << store->Failure();
    if (StoreKindOf(target) != skCsv) {
      EXPECT_TRUE(store->Write(written[1])) << "sent again: no failure";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(options.Spool)) << "nothing spooled";
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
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

INSTANTIATE_TEST_SUITE_P(Kinds, RecordStore, ::testing::Values(".csv", ".db", ".sqlite3", "odbc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param + (info.param[0] == '.' ? 1 : 0));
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
    EXPECT_TRUE(store->Write(r)) << store->Failure();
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

// A database of an older kelvo's schema is brought up to this one's (the
// summary's index, the numbers' tables) with its records kept.
TEST(SqliteStore, AnOlderSchemaIsUpgradedInPlace) {
  const TRecord kept = Sample("3f0a0000-0000-4000-8000-0000000000b1", "7", "B-1", "completed", "2026-12-01T08:00:00Z");
  // The records table as kelvo made it before each board's values had a column.
  std::string columns = RecordTableColumns("TEXT", "INTEGER");
  columns.erase(columns.find(", board_values TEXT"));
  const std::string v1 = "CREATE TABLE records (" + columns +
                         "); CREATE INDEX records_time ON records (time); CREATE INDEX records_lot ON records (lot); "
                         "CREATE INDEX records_board ON records (board); CREATE INDEX records_port ON records (port); "
                         "CREATE INDEX records_file ON records (file_sha256); "
                         "CREATE TABLE kelvo_schema (version INTEGER NOT NULL); "
                         "INSERT INTO records (record_id, board, result) VALUES ('" + kept.Id + "', 'B-1', 'completed');";
  const std::string v3 = v1 +
                         "CREATE TABLE kelvo_counters (name TEXT PRIMARY KEY, next_value INTEGER NOT NULL, step INTEGER "
                         "NOT NULL, end_value INTEGER NOT NULL); CREATE TABLE kelvo_values (counter TEXT NOT NULL, value "
                         "INTEGER NOT NULL, state TEXT NOT NULL, record_id TEXT NOT NULL, board TEXT, time TEXT, "
                         "PRIMARY KEY (counter, value));";
  const std::string v4 = v3 +
                         "ALTER TABLE kelvo_values ADD COLUMN holder TEXT; ALTER TABLE records ADD COLUMN board_values "
                         "TEXT; CREATE INDEX records_board_key ON records ((CASE WHEN board <> '' THEN 'board ' || board "
                         "ELSE 'port ' || port END), time);";
  // What a database's schema is: each table's columns, each index's text.
  const auto schemaOf = [](const std::string& path) {
    sqlite3* db = nullptr;
    std::vector<std::string> schema;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return schema;
    const auto add = [](void* out, int, char** row, char**) {
      static_cast<std::vector<std::string>*>(out)->push_back(std::string(row[0]) + ": " + (row[1] ? row[1] : ""));
      return 0;
    };
    sqlite3_exec(db, "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL", add, &schema, nullptr);
    sqlite3_exec(db, "SELECT m.name, group_concat(p.name || ' ' || p.type, ', ') FROM sqlite_master m, "
                     "pragma_table_info(m.name) p WHERE m.type = 'table' GROUP BY m.name", add, &schema, nullptr);
    sqlite3_close(db);
    std::sort(schema.begin(), schema.end());
    return schema;
  };
  test::TTempDir fresh;
  {
    std::string reason;
    ASSERT_NE(OpenRecordStore(fresh.File("new.db"), OptionsIn(fresh), reason), nullptr) << reason;
  }
  for (const auto& [version, sql] : {std::pair{1, v1}, std::pair{3, v3}, std::pair{4, v4}}) {
    test::TTempDir dir;
    const std::string target = dir.File("old.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
    const std::string made = sql + "INSERT INTO kelvo_schema VALUES (" + std::to_string(version) + ");";
    ASSERT_EQ(sqlite3_exec(db, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string reason;
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, OptionsIn(dir), reason);
    ASSERT_NE(store, nullptr) << "schema " << version << ": " << reason;
    std::vector<TRecord> read;
    ASSERT_TRUE(store->Read({}, read));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].Id, kept.Id);
    uint64_t value = 0;
    EXPECT_EQ(store->Reserve({"serial", 1, 1, 9}, {NewRecordId(), "B-2", "s/1"}, value), TRecordStore::rsReserved)
        << "schema " << version << ": " << store->Failure();
    TRecord next = kept;
    next.Id = NewRecordId();
    next.Values = R"({"serial":"1"})";
    ASSERT_TRUE(store->Write(next)) << store->Failure();
    ASSERT_TRUE(store->Read({}, read));
    EXPECT_EQ(read.back().Values, next.Values);
    ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
    int now = 0, index = 0;
    sqlite3_exec(db, "SELECT version FROM kelvo_schema", [](void* v, int, char** row, char**) {
      *static_cast<int*>(v) = std::atoi(row[0]);
      return 0;
    }, &now, nullptr);
    sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('records_board_key', 'kelvo_counters', 'kelvo_values')",
                 [](void* v, int, char** row, char**) {
      *static_cast<int*>(v) = std::atoi(row[0]);
      return 0;
    }, &index, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(now, 7);
    EXPECT_EQ(index, 3) << "the summary's index and the numbers' tables";
    EXPECT_EQ(schemaOf(target), schemaOf(fresh.File("new.db"))) << "schema " << version << " upgraded is a new one";
    // The tally made from the records the database had, kept since.
    std::vector<TSummaryRow> tallied;
    ASSERT_TRUE(store->Summarize({}, "lot", tallied)) << store->Failure();
    read.clear();
    ASSERT_TRUE(store->Read({}, read));
    const std::vector<TSummaryRow> counted = Summarize(read, "lot");
    ASSERT_EQ(tallied.size(), counted.size()) << "schema " << version;
    for (size_t i = 0; i < counted.size(); ++i) {
      EXPECT_EQ(tallied[i].Attempts, counted[i].Attempts) << "schema " << version;
      EXPECT_EQ(tallied[i].Boards, counted[i].Boards) << "schema " << version;
      EXPECT_EQ(tallied[i].LastCompleted, counted[i].LastCompleted) << "schema " << version;
    }
  }
}

#ifndef _WIN32
// A database file deleted or replaced under a running station is seen
// before the next record: the name is opened anew (made ready when it is
// not there) and said, instead of records going to a file no one will read.
TEST(SqliteStore, AFileDeletedOrReplacedIsSeenBeforeTheNextRecord) {
  test::TTempDir dir;
  const std::string target = dir.File("line.db");
  TStoreOptions options = OptionsIn(dir);
  std::vector<std::string> said;
  options.Notice = [&said](const std::string& line) { said.push_back(line); };
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  const auto record = [](const char* board) { return Sample(NewRecordId(), "7", board, "completed", "2026-12-01T08:00:00Z"); };
  const auto boards = [&target, &dir] {
    std::string why;
    std::vector<TRecord> read;
    const std::unique_ptr<TRecordStore> reader = OpenDatabaseStore(target, OptionsIn(dir), why, nullptr);
    std::string all;
    if (reader && reader->Read({}, read))
      for (const TRecord& r : read) all += r.Board + " ";
    return all;
  };
  ASSERT_TRUE(store->Write(record("B-1")));
  for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(target + tail);
  ASSERT_TRUE(store->Write(record("B-2"))) << store->Failure();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], target + " was deleted while this kelvo had it open; the records go to the database now at that "
                              "name, made anew (no numbers are handed out from it until kelvo starts again)");
  EXPECT_EQ(boards(), "B-2 ");
  // Its counter would begin again at numbers boards already have: none is
  // handed out from it by this kelvo; one started again may.
  uint64_t value = 0;
  EXPECT_EQ(store->Reserve({"serial", 1000, 1, 9999}, {NewRecordId(), "", "s/1"}, value), TRecordStore::rsFailed);
  EXPECT_EQ(store->Failure().rfind("no numbers are handed out from " + target + ": it was deleted or replaced", 0), 0u)
      << store->Failure();
  {
    const std::unique_ptr<TRecordStore> again = OpenDatabaseStore(target, OptionsIn(dir), reason, nullptr);
    ASSERT_NE(again, nullptr) << reason;
    EXPECT_EQ(again->Reserve({"serial", 1000, 1, 9999}, {NewRecordId(), "", "s/2"}, value), TRecordStore::rsReserved)
        << again->Failure();
  }
  // The database's files moved away (archived) and another kelvo database
  // moved in under the name.
  std::filesystem::create_directory(dir.File("archive"));
  for (const char* tail : {"", "-wal", "-shm"})
    if (std::filesystem::exists(target + tail)) std::filesystem::rename(target + tail, dir.File(std::string("archive/line.db") + tail));
  {
    const std::unique_ptr<TRecordStore> other = OpenDatabaseStore(dir.File("other.db"), OptionsIn(dir), reason, nullptr);
    ASSERT_NE(other, nullptr) << reason;
    ASSERT_TRUE(other->Write(record("B-9")));
  }
  std::filesystem::rename(dir.File("other.db"), target);
  ASSERT_TRUE(store->Write(record("B-3"))) << store->Failure();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1], target + " is no longer the database this kelvo opened (it was replaced); the records go to the "
                              "database now at that name (no numbers are handed out from it until kelvo starts again)");
  EXPECT_EQ(boards(), "B-9 B-3 ");
}
#endif

// A connection string's password is never shown, whether written in it or
// given apart; one given apart takes the place of the one written.
TEST(RecordStoreKinds, PasswordsAreNeverShown) {
  struct TCase {
    const char* Target;
    const char* Shown;
  } cases[] = {
      {"odbc:DSN=line;UID=st;PWD=s3cret", "odbc:DSN=line;UID=st;PWD=***"},
      {"odbc:Driver={PostgreSQL Unicode};Server=10.0.0.5;Password={a;b}}c};Database=line",
       "odbc:Driver={PostgreSQL Unicode};Server=10.0.0.5;Password=***;Database=line"},
      {"odbc:DSN=line;pwd =x", "odbc:DSN=line;pwd =***"},
      {"odbc:DSN=line", "odbc:DSN=line"},
      {"line.db", "line.db"},
  };
  for (const TCase& c : cases) EXPECT_EQ(ShownTarget(c.Target), c.Shown) << c.Target;
  EXPECT_EQ(ConnectionPassword("Server=a;Password={a;b}}c}"), "a;b}c");
  EXPECT_EQ(ConnectionWithPassword("DSN=line;PWD=old;UID=st", "n};ew"), "DSN=line;UID=st;PWD={n}};ew}");
  EXPECT_EQ(ConnectionWithPassword("DSN=line", ""), "DSN=line");
  EXPECT_EQ(ConnectionWithPassword("Driver={PostgreSQL Unicode};Server={127.0.0.1};PWD={x}", ""),
            "Driver={PostgreSQL Unicode};Server=127.0.0.1;PWD={x};KeepaliveTime=10;KeepaliveInterval=5")
      << "braces only where a value needs them; PostgreSQL's driver probes a quiet connection";
  EXPECT_EQ(ConnectionWithPassword("DRIVER={PostgreSQL ANSI};keepalive time=60", "p"),
            "DRIVER={PostgreSQL ANSI};keepalive time=60;PWD={p}")
      << "keep-alives set by the string are its own";
  // A driver's words masked where the password stands as a value, not
  // where its letters are part of another word.
  EXPECT_EQ(MaskedText("timeout expired; PWD=x; x", "x"), "timeout expired; PWD=***; ***");
  EXPECT_EQ(MaskedText("password authentication failed for s3cret-7", "s3cret-7"),
            "password authentication failed for ***");
  EXPECT_EQ(MaskedText("no secret", ""), "no secret");
}

// Records that cannot reach their database wait in the spool, committed
// there; once it answers they are sent, oldest first, before the next
// record, and the spool is said once when it begins and once when it has
// been sent. A record the database has already (a kill between the sending
// and the spool's forgetting) is stored once.
TEST(Spool, RecordsWaitWhileTheDatabaseIsHeldAndAreSentInOrderOnce) {
  test::TTempDir dir;
  const std::string target = dir.File("line.db");
  TStoreOptions options = OptionsIn(dir);
  options.LockWaitMs = 100;
  TVirtualClock clock;
  options.Clock = &clock;
  std::vector<std::string> said;
  options.Notice = [&said](const std::string& line) { said.push_back(line); };
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  std::vector<TRecord> records;
  for (int i = 0; i < 5; ++i)
    records.push_back(Sample(Format("3f0a0000-0000-4000-8000-00000000010%d", i), "7", Format("B-%d", i), "completed",
                             "2026-12-01T08:00:00Z"));
  // Record 1 reaches the database directly too, as if a station had been
  // killed after sending it and before the spool forgot it.
  {
    const std::unique_ptr<TRecordStore> direct = OpenDatabaseStore(target, options, reason, nullptr);
    ASSERT_NE(direct, nullptr) << reason;
    ASSERT_TRUE(direct->Write(records[1]));
  }
  {
    // Another program holds the database: records 0 to 2 are spooled.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(target.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(store->Write(records[static_cast<size_t>(i)])) << store->Failure();
    TRecordStore::TSpoolCount count;
    EXPECT_FALSE(store->Flush(count)) << "still held";
    EXPECT_EQ(count.Left, 3u);
    EXPECT_EQ(count.Spool, options.Spool);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("the records cannot reach " + target + " (another program held the database for 0.1 s); "
                          "they are kept in " + options.Spool + " and sent when it answers", 0), 0u) << said[0];
  // The database answers again (after the pause before it is asked again).
  clock.SleepMs(3100);
  EXPECT_TRUE(store->Write(records[3])) << store->Failure();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1], "3 records kept in " + options.Spool + " have been sent to " + target);
  EXPECT_TRUE(store->Write(records[4]));
  std::vector<TRecord> read;
  ASSERT_TRUE(store->Read({}, read));
  std::vector<std::string> ids;
  for (const TRecord& r : read) ids.push_back(r.Board);
  EXPECT_EQ(ids, (std::vector<std::string>{"B-1", "B-0", "B-2", "B-3", "B-4"})) << "in order, each once";
  TRecordStore::TSpoolCount count;
  EXPECT_TRUE(store->Flush(count));
  EXPECT_EQ(count.Left, 0u);
}

// A board that completed while its database was held: its record waits in
// the spool with what its numbers become, and both arrive together, once.
TEST(Spool, ARecordKeepsItsNumbersFateUntilItIsSent) {
  test::TTempDir dir;
  const std::string target = dir.File("line.db");
  TStoreOptions options = OptionsIn(dir);
  options.LockWaitMs = 100;
  TVirtualClock clock;
  options.Clock = &clock;
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  const std::string id = NewRecordId();
  uint64_t value = 0;
  ASSERT_EQ(store->Reserve({"serial", 1000, 1, 9999}, {id, "", "line-a/5"}, value), TRecordStore::rsReserved)
      << store->Failure();
  TRecord record = Sample(id, "7", "", "completed", "2026-12-01T08:00:00Z");
  record.Settles = "used";
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(target.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(store->Write(record)) << "spooled: " << store->Failure();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  // The end of a run does not wait for the database again within its pause
  // (one bound a record, said once); a flush asked for by hand does.
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(target.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    TRecordStore::TSpoolCount held;
    const uint32_t before = clock.TickMs();
    EXPECT_FALSE(store->Flush(held, false));
    EXPECT_EQ(clock.TickMs(), before) << "not waited for again within the pause";
    EXPECT_FALSE(store->Flush(held, true));
    EXPECT_GE(clock.TickMs() - before, 100u) << "a flush by hand waits its bound";
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  clock.SleepMs(3100);
  TRecordStore::TSpoolCount count;
  ASSERT_TRUE(store->Flush(count)) << store->Failure();
  EXPECT_EQ(count.Sent, 1u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
  std::string state;
  sqlite3_exec(
      db, "SELECT state FROM kelvo_values WHERE value = 1000",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        return 0;
      },
      &state, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(state, "used") << "not left reserved, to be voided at the next start";
}

// The spool keeps a store's records under what the store is, not how it was
// typed: line.db named in another folder is another store, and a flush
// there sends nothing of the first's and says whose the records are.
TEST(Spool, AStoreIsKnownByWhatItIsNotHowItWasTyped) {
  test::TTempDir dir;
  for (const char* folder : {"a", "b"}) std::filesystem::create_directory(dir.File(folder));
  struct TBack {
    std::filesystem::path Was = std::filesystem::current_path();
    ~TBack() { std::filesystem::current_path(Was); }
  } back;
  TStoreOptions options = OptionsIn(dir);
  options.LockWaitMs = 100;
  std::string reason;
  std::filesystem::current_path(dir.File("a"));
  {
    const std::unique_ptr<TRecordStore> store = OpenRecordStore("line.db", options, reason);
    ASSERT_NE(store, nullptr) << reason;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open("line.db", &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(store->Write(Sample(NewRecordId(), "7", "B-1", "completed", "2026-12-01T08:00:00Z")));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  const std::string first = StoreIdentity("line.db");
  std::filesystem::current_path(dir.File("b"));
  EXPECT_NE(StoreIdentity("line.db"), first);
  {
    const std::unique_ptr<TRecordStore> elsewhere = OpenRecordStore("line.db", options, reason);
    ASSERT_NE(elsewhere, nullptr) << reason;
    TRecordStore::TSpoolCount count;
    EXPECT_FALSE(elsewhere->Flush(count));
    EXPECT_EQ(count.Sent, 0u);
    EXPECT_EQ(elsewhere->Failure(), "the spool holds 1 record for " + first + ", none for " +
                                        StoreIdentity("line.db") + "; name that store to send it");
  }
  std::filesystem::current_path(dir.File("a"));
  const std::unique_ptr<TRecordStore> store = OpenRecordStore("line.db", options, reason);
  ASSERT_NE(store, nullptr) << reason;
  TRecordStore::TSpoolCount count;
  EXPECT_TRUE(store->Flush(count)) << store->Failure();
  EXPECT_EQ(count.Sent, 1u) << "sent where it was kept for";
}

#ifndef _WIN32

// A server that accepts and never answers (a relay that stopped forwarding,
// a full accept queue): every call on it is bounded, the record kept in the
// spool, nothing held past the bound, and a stop ends a call at once.
TEST(Spool, AServerThatStopsAnsweringHoldsNoCallPastItsBound) {
  if (!test::HasTestServer()) GTEST_SKIP() << "no database server and its driver: scripts/test starts one";
  unsigned port = 0;
  const int listener = test::Listener(port);  // never accepted: the system completes the connections
  ASSERT_GE(listener, 0);
  test::TTempDir dir;
  TStoreOptions options = OptionsIn(dir);
  options.CallBoundMs = 500;
  TStopRequest stop;
  options.Stop = &stop;
  const std::string silent = Format("odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=%u;Database=line;Uid=st", port);
  const auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  auto start = std::chrono::steady_clock::now();
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(silent, options, reason);
  ASSERT_NE(store, nullptr) << "a server away, not a refusal: " << reason;
  EXPECT_TRUE(store->Write(Sample(NewRecordId(), "7", "B-1", "completed", "2026-12-01T08:00:00Z")))
      << store->Failure();
  uint64_t value = 0;
  EXPECT_EQ(store->Reserve({"serial", 1, 1, 9}, {NewRecordId(), "", "s/1"}, value), TRecordStore::rsFailed);
  EXPECT_LT(since(start), 5000) << "each call within its bound";
  TRecordStore::TSpoolCount count;
  EXPECT_FALSE(store->Flush(count));
  EXPECT_EQ(store->Failure(), "the server did not answer within 0.5 s");
  EXPECT_EQ(count.Left, 1u) << "the record kept";
  stop.Request();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store->Flush(count));
  EXPECT_LT(since(start), 400) << "a stop ends the wait at once";
  EXPECT_EQ(store->Failure(), "the server had not answered when the run was stopped");
  close(listener);
}
#endif

// A record the database refuses (here a trigger of the test's) stays in the
// spool until it is taken: nothing leaves the spool before the database has
// it, and the records after it wait behind it, in order.
TEST(Spool, ARecordTheDatabaseRefusesStaysUntilItIsTaken) {
  test::TTempDir dir;
  const std::string target = dir.File("line.db");
  TStoreOptions options = OptionsIn(dir);
  TVirtualClock clock;
  options.Clock = &clock;
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.board = 'B-2' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const char* board : {"B-1", "B-2", "B-3"})
    EXPECT_TRUE(store->Write(Sample(NewRecordId(), "7", board, "completed", "2026-12-01T08:00:00Z"))) << board;
  clock.SleepMs(3100);
  TRecordStore::TSpoolCount count;
  EXPECT_FALSE(store->Flush(count)) << "still refused";
  EXPECT_EQ(count.Left, 2u) << "B-2 and the record after it";
  sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  clock.SleepMs(3100);
  EXPECT_TRUE(store->Flush(count)) << store->Failure();
  EXPECT_EQ(count.Left, 0u);
  std::vector<TRecord> read;
  ASSERT_TRUE(store->Read({}, read));
  std::string boards;
  for (const TRecord& r : read) boards += r.Board + " ";
  EXPECT_EQ(boards, "B-1 B-2 B-3 ") << "none lost, in order";
}

#ifndef _WIN32
// A server that is away is asked again no sooner than its pause: records
// meanwhile go to the spool without a connection each (counted at a
// listener that takes each connection and closes it), in virtual time.
TEST(Spool, AServerAwayIsAskedAgainOnlyAfterItsPause) {
  if (!test::HasTestServer()) GTEST_SKIP() << "no database server and its driver: scripts/test starts one";
  unsigned port = 0;
  const int listener = test::Listener(port);
  ASSERT_GE(listener, 0);
  std::atomic<int> connections{0};
  std::atomic<bool> ending{false};
  std::thread closer([&] {
    while (!ending) {
      pollfd ready{listener, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      ++connections;
      close(connection);
    }
  });
  test::TTempDir dir;
  TStoreOptions options = OptionsIn(dir);
  TVirtualClock clock;
  options.Clock = &clock;
  const std::string away = Format("odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=%u;Database=line;Uid=st", port);
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(away, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  const int first = connections;
  EXPECT_GT(first, 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(store->Write(Sample(NewRecordId(), "7", "B", "completed", "2026-12-01T08:00:00Z")));
    clock.SleepMs(500);
  }
  EXPECT_EQ(connections, first) << "within the pause, no connection";
  clock.SleepMs(1000);
  EXPECT_TRUE(store->Write(Sample(NewRecordId(), "7", "B", "completed", "2026-12-01T08:00:00Z")));
  EXPECT_GT(connections, first) << "after the pause, asked again";
  ending = true;
  closer.join();
  close(listener);
}
#endif

// A server that does not answer is no failure: the records are spooled. One
// that answers and refuses (a password, a database of another program's)
// is, and its reason never holds the password.
TEST(Spool, AServerThatIsNotThereIsSpooledForAndOneThatRefusesIsNot) {
  test::TTempDir dir;
  TStoreOptions options = OptionsIn(dir);
  options.Password = "wrong-secret-4711";
  std::vector<std::string> said;
  options.Notice = [&said](const std::string& line) { said.push_back(line); };
  std::string reason;
  // Nothing listens on port 1 of this computer.
  const std::string away = "odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=line;Uid=st;PWD=inline-7";
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(away, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  EXPECT_TRUE(store->Write(Sample(NewRecordId(), "7", "B-1", "completed", "2026-12-01T08:00:00Z")));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("they are kept in " + options.Spool), std::string::npos) << said[0];
  TRecordStore::TSpoolCount count;
  EXPECT_FALSE(store->Flush(count));
  EXPECT_EQ(count.Left, 1u);
  for (const std::string& text : {said[0], store->Failure()}) {
    EXPECT_EQ(text.find("wrong-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("inline-7"), std::string::npos) << text;
  }
  // A server away and a spool that cannot keep records (not a spool of
  // kelvo's): the spool's fault is said, not only the server's.
  {
    sqlite3* foreign = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("foreign.db").c_str(), &foreign), SQLITE_OK);
    sqlite3_exec(foreign, "CREATE TABLE notes (x)", nullptr, nullptr, nullptr);
    sqlite3_close(foreign);
    TStoreOptions unusable = options;
    unusable.Spool = dir.File("foreign.db");
    EXPECT_EQ(OpenRecordStore(away, unusable, reason), nullptr);
    EXPECT_NE(reason.find("does not answer ("), std::string::npos) << reason;
    EXPECT_NE(reason.find("), and no spool can keep its records: " + dir.File("foreign.db") +
                          ": it is no spool of kelvo's (it has other tables); it is left as it is"),
              std::string::npos)
        << reason;
  }
  if (!test::HasTestServer()) GTEST_SKIP() << "no database server: scripts/test starts one (scripts/postgres)";
  const std::string target = test::TestServerTarget();
  EXPECT_EQ(OpenRecordStore(target, options, reason), nullptr) << "a password refused";
  EXPECT_EQ(reason.find("wrong-secret"), std::string::npos) << reason;
  EXPECT_NE(reason.find("password"), std::string::npos) << reason;
  // A table records of another program's in the database: refused, left as it is.
  const std::string schema = "t" + std::to_string(std::random_device()());
  const std::string other = test::TestServerTarget(schema) .substr(0, test::TestServerTarget(schema).size() - 1) +
                            ";CREATE TABLE IF NOT EXISTS records (serial TEXT)}";
  options.Password = test::TestServerPassword();
  EXPECT_EQ(OpenRecordStore(other, options, reason), nullptr);
  EXPECT_EQ(reason, "it has a table records that kelvo did not make; it is left as it is");
  // The server named in braces, as ODBC allows: reached, not spooled for.
  std::string braced = test::TestServerTarget();
  const size_t server = braced.find("Server=");
  ASSERT_NE(server, std::string::npos) << braced;
  const size_t end = braced.find(';', server);
  braced = braced.substr(0, server) + "Server={" + braced.substr(server + 7, end - server - 7) + "}" + braced.substr(end);
  said.clear();
  const std::unique_ptr<TRecordStore> reached = OpenRecordStore(braced, options, reason);
  ASSERT_NE(reached, nullptr) << reason;
  EXPECT_TRUE(reached->Write(Sample(NewRecordId(), "7", "B-1", "completed", "2026-12-01T08:00:00Z")));
  EXPECT_TRUE(said.empty()) << said[0];
}

// A summary of the whole line comes from the boards' tally the database
// keeps with each record: for every grouping it is what the records
// themselves give, with attempts out of order (a spool sent late), several
// in one second, boards on two stations' same port, repairs, a record sent
// twice; also after more records come.
TEST_P(RecordStore, TheBoardsTallyIsWhatTheRecordsSay) {
  test::TTempDir dir;
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(TargetOf(GetParam(), dir), OptionsIn(dir), reason);
  ASSERT_NE(store, nullptr) << reason;
  std::mt19937 random(7);
  const char* results[] = {"completed", "completed", "transfer failed", "port gone", "no boot loader answer"};
  const auto summaries = [&store](const char* when) {
    std::vector<TRecord> all;
    ASSERT_TRUE(store->Read({}, all)) << store->Failure();
    for (const char* by : {"", "lot", "station", "day", "file"}) {
      std::vector<TSummaryRow> tallied;
      ASSERT_TRUE(store->Summarize({}, by, tallied)) << store->Failure();
      const std::vector<TSummaryRow> counted = Summarize(all, by);
      ASSERT_EQ(tallied.size(), counted.size()) << when << " by " << by;
      for (size_t i = 0; i < counted.size(); ++i) {
        const std::string where = std::string(when) + " by " + by + " " + counted[i].Group;
        EXPECT_EQ(tallied[i].Group, counted[i].Group) << where;
        EXPECT_EQ(tallied[i].Attempts, counted[i].Attempts) << where;
        EXPECT_EQ(tallied[i].Boards, counted[i].Boards) << where;
        EXPECT_EQ(tallied[i].FirstCompleted, counted[i].FirstCompleted) << where;
        EXPECT_EQ(tallied[i].LastCompleted, counted[i].LastCompleted) << where;
        EXPECT_EQ(tallied[i].Failures, counted[i].Failures) << where;
      }
    }
  };
  TRecord again;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 60; ++i) {
      TRecord r = Sample(NewRecordId(), std::to_string(random() % 3), "", results[random() % 5],
                         Format("2026-12-%02uT08:00:%02uZ", 10 + static_cast<unsigned>(random() % 3),
                                static_cast<unsigned>(random() % 4)));
      r.Station = random() % 2 ? "bench-1" : "bench-2";
      r.Port = "/dev/ttyUSB0 #" + std::to_string(random() % 4);
      if (random() % 3 == 0) r.Board = "B-" + std::to_string(random() % 5);
      r.FileSha256 = random() % 2 ? std::string(64, 'a') : std::string(64, 'b');
      ASSERT_TRUE(store->Write(r)) << store->Failure();
      again = r;
    }
    ASSERT_TRUE(store->Write(again)) << "sent twice, counted once";
    summaries(round ? "after more records" : "first");
  }
}

// A server's database of the schema before the tally: brought up to date,
// its tally made from the records it holds.
TEST(OdbcStore, TheTallyIsMadeFromTheRecordsOfAnOlderSchema) {
  if (!test::HasTestServer()) GTEST_SKIP() << "no database server: scripts/test starts one (scripts/postgres)";
  test::TTempDir dir;
  const std::string schema = "t" + std::to_string(std::random_device()());
  const std::string target = test::TestServerTarget(schema);
  std::string reason;
  {
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, OptionsIn(dir), reason);
    ASSERT_NE(store, nullptr) << reason;
    for (const char* result : {"transfer failed", "completed", "completed"})
      ASSERT_TRUE(store->Write(Sample(NewRecordId(), "7", "B-1", result, "2026-12-01T08:00:00Z")));
  }
  // As an older kelvo left it: no tally, nor the wait for values, schema 3.
  const std::string older = target.substr(0, target.size() - 1) +
                            ";DROP TRIGGER records_tally ON records;DROP FUNCTION kelvo_tally();DROP TABLE kelvo_boards;"
                            "DROP FUNCTION kelvo_group_tally();DROP TABLE kelvo_failures;DROP TABLE kelvo_groups;"
                            "ALTER TABLE records DROP COLUMN values_wait_ms;DROP INDEX kelvo_values_state;"
                            "UPDATE kelvo_schema SET version = 3}";
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(older, OptionsIn(dir), reason);
  ASSERT_NE(store, nullptr) << reason;
  std::vector<TSummaryRow> rows;
  ASSERT_TRUE(store->Summarize({}, "", rows)) << store->Failure();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Attempts, 3u);
  EXPECT_EQ(rows[0].Boards, 1u);
  EXPECT_EQ(rows[0].FirstCompleted, 0u);
  EXPECT_EQ(rows[0].LastCompleted, 1u);
}

// Numbers handed out once: two stations (each its own connection) taking
// 50 numbers each from one counter at once get 100 distinct numbers, from
// its start with no gap; a counter that runs out says so and reserves
// nothing; a number reserved is never handed out again, used or void; a
// CSV file hands out none.
class Reservations : public RecordStore {};

TEST_P(Reservations, EachNumberOnceOnEveryStation) {
  test::TTempDir dir;
  const std::string target = TargetOf(GetParam(), dir);
  const TStoreOptions options = OptionsIn(dir);
  std::string reason;
  {
    const std::unique_ptr<TRecordStore> first = OpenRecordStore(target, options, reason);
    ASSERT_NE(first, nullptr) << reason;
  }
  const TRecordStore::TCounter serial{"serial", 1000, 1, 999999};
  std::vector<uint64_t> numbers[2];
  std::thread stations[2];
  for (int s = 0; s < 2; ++s)
    stations[s] = std::thread([&, s] {
      std::string why;
      const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, why);
      ASSERT_NE(store, nullptr) << why;
      for (int i = 0; i < 50; ++i) {
        uint64_t value = 0;
        ASSERT_EQ(store->Reserve(serial, {NewRecordId(), Format("S%d-%d", s, i), "station/1"}, value), TRecordStore::rsReserved)
            << store->Failure();
        numbers[s].push_back(value);
      }
    });
  for (std::thread& station : stations) station.join();
  std::vector<uint64_t> all = numbers[0];
  all.insert(all.end(), numbers[1].begin(), numbers[1].end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 100u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], 1000 + i) << "distinct, no gap";

  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  const TRecordStore::TCounter mac{"mac", 0x70B3D50010FE, 1, 0x70B3D50010FF};
  uint64_t value = 0;
  const std::string used = NewRecordId(), failed = NewRecordId();
  ASSERT_EQ(store->Reserve(mac, {used, "B-1", "station/1"}, value), TRecordStore::rsReserved) << store->Failure();
  EXPECT_EQ(value, 0x70B3D50010FEu);
  EXPECT_TRUE(store->Settle(used, true)) << store->Failure();
  ASSERT_EQ(store->Reserve(mac, {failed, "B-2", "station/1"}, value), TRecordStore::rsReserved) << store->Failure();
  EXPECT_TRUE(store->Settle(failed, false)) << "the board failed: its number is void";
  EXPECT_EQ(store->Reserve(mac, {NewRecordId(), "B-3", "station/1"}, value), TRecordStore::rsExhausted);
  EXPECT_EQ(store->Failure(), "the counter mac has no numbers left (end 123917675008255)");
  EXPECT_EQ(store->Reserve(mac, {NewRecordId(), "B-3", "station/1"}, value), TRecordStore::rsExhausted) << "nothing reserved";

  const std::unique_ptr<TRecordStore> csv = OpenRecordStore(dir.File("line.csv"), options, reason);
  ASSERT_NE(csv, nullptr);
  EXPECT_EQ(csv->Reserve(serial, {NewRecordId(), "B", "station/1"}, value), TRecordStore::rsFailed);
}

// A repaired board keeps its numbers: found by its name, or by its serial
// when it had none, and reserved again for the new record (which settles
// them); a board the store does not know has none. A station killed between
// a reservation and its board's result: its numbers are voided once it is
// known to have ended, never handed out again; a live holder's are left.
TEST_P(Reservations, ABoardsNumbersAreFoundAgainAndAKilledHoldersVoided) {
  test::TTempDir dir;
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(TargetOf(GetParam(), dir), OptionsIn(dir), reason);
  ASSERT_NE(store, nullptr) << reason;
  const TRecordStore::TCounter serial{"serial", 1000, 1, 999999}, mac{"mac", 0x70B3D5001000, 1, 0x70B3D5001FFF};
  uint64_t value = 0;
  const std::string first = NewRecordId(), named = NewRecordId();
  ASSERT_EQ(store->Reserve(serial, {first, "", "line-a/10"}, value), TRecordStore::rsReserved) << store->Failure();
  ASSERT_EQ(store->Reserve(mac, {first, "", "line-a/10"}, value), TRecordStore::rsReserved);
  ASSERT_EQ(store->Reserve(serial, {named, "PCB-7", "line-a/10"}, value), TRecordStore::rsReserved);
  ASSERT_TRUE(store->Settle(first, false)) << "the first board failed";
  ASSERT_TRUE(store->Settle(named, true));

  std::map<std::string, uint64_t> numbers;
  const std::string again = NewRecordId();
  ASSERT_TRUE(store->Recall({"1000", "serial", true, 1000}, {again, "1000", "line-a/11"}, numbers)) << store->Failure();
  EXPECT_EQ(numbers, (std::map<std::string, uint64_t>{{"mac", 0x70B3D5001000}, {"serial", 1000}})) << "by its serial";
  ASSERT_TRUE(store->Settle(again, true));
  ASSERT_TRUE(store->Recall({"1000", "serial", false, 0}, {NewRecordId(), "1000", "line-a/11"}, numbers));
  EXPECT_EQ(numbers.at("serial"), 1000u) << "by the name it was given then";
  ASSERT_TRUE(store->Recall({"PCB-7", "serial", false, 0}, {NewRecordId(), "PCB-7", "line-a/11"}, numbers));
  EXPECT_EQ(numbers, (std::map<std::string, uint64_t>{{"serial", 1001}}));
  ASSERT_TRUE(store->Recall({"PCB-8", "serial", true, 5}, {NewRecordId(), "PCB-8", "line-a/11"}, numbers));
  EXPECT_TRUE(numbers.empty()) << "a board the store does not know";

  // Two holders' reservations left unsettled: one that ended, one alive,
  // and other stations' (one whose name is longer in characters than in
  // bytes, one whose name begins with this one's).
  for (const char* holder : {"line-a/20", "line-a/21", "line-b/20", "Pr\xC3\xBC" "fplatz-1/20", "line-a2/20"})
    ASSERT_EQ(store->Reserve(serial, {NewRecordId(), "", holder}, value), TRecordStore::rsReserved);
  uint64_t voided = 0;
  std::vector<std::string> asked;
  ASSERT_TRUE(store->VoidStale("line-a/", [&asked](const std::string& holder) {
    asked.push_back(holder);
    return holder == "line-a/20";
  }, voided)) << store->Failure();
  EXPECT_EQ(voided, 1u);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"line-a/11", "line-a/20", "line-a/21"}))
      << "only this station's holders of unsettled numbers";
  ASSERT_TRUE(store->VoidStale("line-a/", [](const std::string&) { return false; }, voided));
  EXPECT_EQ(voided, 0u);
  // A station named beyond ASCII finds its own holders as the store counts
  // their names: in characters, not bytes.
  asked.clear();
  ASSERT_TRUE(store->VoidStale("Pr\xC3\xBC" "fplatz-1/", [&asked](const std::string& holder) {
    asked.push_back(holder);
    return true;
  }, voided)) << store->Failure();
  EXPECT_EQ(asked, (std::vector<std::string>{"Pr\xC3\xBC" "fplatz-1/20"}));
  EXPECT_EQ(voided, 1u);
  ASSERT_EQ(store->Reserve(serial, {NewRecordId(), "", "line-a/22"}, value), TRecordStore::rsReserved);
  EXPECT_EQ(value, 1007u) << "a voided number is not handed out again";
}

// A repair (a board named by its serial) never takes a number another kelvo
// holds for a board it is programming: the recall fails, saying whose it is,
// and takes nothing. Once that board's record arrives, with its numbers
// settled in its own transaction, they are the named board's to take. A
// counter's step is kept, and a MAC counter's too.
TEST_P(Reservations, ARepairTakesOnlySettledNumbersAndTheRecordSettlesThem) {
  test::TTempDir dir;
  const std::string target = TargetOf(GetParam(), dir);
  std::string reason;
  const std::unique_ptr<TRecordStore> station = OpenRecordStore(target, OptionsIn(dir), reason);
  ASSERT_NE(station, nullptr) << reason;
  const std::unique_ptr<TRecordStore> repair = OpenRecordStore(target, OptionsIn(dir), reason);
  ASSERT_NE(repair, nullptr) << reason;
  const TRecordStore::TCounter serial{"serial", 1000, 4, 999999}, mac{"mac", 0x70B3D5001000, 2, 0x70B3D5001FFF};
  const std::string programming = NewRecordId();
  uint64_t value = 0;
  ASSERT_EQ(station->Reserve(serial, {programming, "", "line-b/77"}, value), TRecordStore::rsReserved)
      << station->Failure();
  EXPECT_EQ(value, 1000u);
  ASSERT_EQ(station->Reserve(mac, {programming, "", "line-b/77"}, value), TRecordStore::rsReserved);
  EXPECT_EQ(value, 0x70B3D5001000u);

  std::map<std::string, uint64_t> numbers;
  const std::string again = NewRecordId();
  EXPECT_FALSE(repair->Recall({"1000", "serial", true, 1000}, {again, "1000", "line-a/5"}, numbers));
  EXPECT_EQ(repair->Failure(), "they are reserved by line-b/77 for a board it is programming");
  EXPECT_TRUE(numbers.empty());
  uint64_t voided = 0;
  ASSERT_TRUE(repair->VoidStale("line-b/", [](const std::string&) { return false; }, voided));

  TRecord record = Sample(programming, "7", "", "completed", "2026-12-01T08:00:00Z");
  record.Settles = "used";
  ASSERT_TRUE(station->Write(record)) << station->Failure();
  ASSERT_TRUE(station->Write(record)) << "sent twice: stored once, no failure";
  ASSERT_TRUE(repair->VoidStale("line-b/", [](const std::string&) { return true; }, voided));
  EXPECT_EQ(voided, 0u) << "settled with the record: nothing left reserved";
  ASSERT_TRUE(repair->Recall({"1000", "serial", true, 1000}, {again, "1000", "line-a/5"}, numbers))
      << repair->Failure();
  EXPECT_EQ(numbers, (std::map<std::string, uint64_t>{{"mac", 0x70B3D5001000}, {"serial", 1000}}));

  for (const uint64_t want : {1004u, 1008u}) {
    ASSERT_EQ(station->Reserve(serial, {NewRecordId(), "", "line-b/77"}, value), TRecordStore::rsReserved);
    EXPECT_EQ(value, want) << "a step of 4";
  }
  ASSERT_EQ(station->Reserve(mac, {NewRecordId(), "", "line-b/77"}, value), TRecordStore::rsReserved);
  EXPECT_EQ(value, 0x70B3D5001002u) << "a MAC counter's step of 2";
}

INSTANTIATE_TEST_SUITE_P(Databases, Reservations, ::testing::Values(".db", "odbc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param + (info.param[0] == '.' ? 1 : 0));
                         });

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// A results file an older kelvo began keeps its shorter header: the rows a
// newer one appends carry the columns added since at their end, and read
// back whole; a row longer than any kelvo writes is refused.
TEST(CsvStore, RowsAppendedUnderAnOlderHeaderReadWhole) {
  test::TTempDir dir;
  std::string header = TResultsFile::Header;
  header.erase(header.rfind(",values_wait_ms"));
  TRecord record;
  record.Id = NewRecordId();
  record.Result = "completed";
  record.ValuesWaitMs = 1500;
  std::vector<std::string> fields;
  for (const TRecordColumn& column : RecordColumns()) fields.push_back(FieldText(record, column));
  const std::string older = header + "\n" + CsvLine(std::vector<std::string>(fields.begin(), fields.end() - 1)) + "\n";
  test::WriteFileBytes(dir.File("line.csv"), older + CsvLine(fields) + "\n");
  std::vector<TRecord> records;
  std::string reason;
  const std::vector<std::string> known{"completed"};
  ASSERT_TRUE(ReadCsvRecords(dir.File("line.csv"), {}, records, reason, &known)) << reason;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].ValuesWaitMs, 0);
  EXPECT_EQ(records[1].ValuesWaitMs, 1500);
  fields.push_back("x");
  test::WriteFileBytes(dir.File("line.csv"), older + CsvLine(fields) + "\n");
  EXPECT_FALSE(ReadCsvRecords(dir.File("line.csv"), {}, records, reason, &known));
  EXPECT_EQ(reason, "line 3 has 25 fields where its header has 23");
}

}  // namespace
}  // namespace kelvo
