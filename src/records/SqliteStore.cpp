// The SQLite store: one database file, one record a transaction, every value
// a bound parameter. The schema is the tool's: made on first use, its version
// kept in the database, and a database with tables of another program's is
// refused, never altered. Other writers (stations on this computer) are
// waited for with a bounded busy time, in slices that see the stop.
#include <algorithm>

#include "base/Text.h"
#include "records/RecordSql.h"
#include "records/SqliteDatabase.h"
#include "records/Stores.h"

namespace kelvo {

namespace {

// 1: the records and their indexes; 2: the boards' index for the summary.
constexpr int SchemaVersion = 2;

// The boards' attempts in order, for the whole line's summary.
std::string BoardIndexSql() {
  return std::string("CREATE INDEX IF NOT EXISTS records_board_key ON records (") + BoardKeySql + ", time);";
}

// The schema: the records table, its indexes for the queries the command
// makes, and the version table.
std::string SchemaSql() {
  return "CREATE TABLE records (" + RecordTableColumns("TEXT", "INTEGER") +
         ");"
         "CREATE INDEX records_time ON records (time);"
         "CREATE INDEX records_lot ON records (lot);"
         "CREATE INDEX records_board ON records (board);"
         "CREATE INDEX records_port ON records (port);"
         "CREATE INDEX records_file ON records (file_sha256);"
         "CREATE TABLE kelvo_schema (version INTEGER NOT NULL);"
         "INSERT INTO kelvo_schema (version) VALUES (" +
         std::to_string(SchemaVersion) + ");" + BoardIndexSql();
}

class TSqliteStore : public TRecordStore {
 public:
  TSqliteStore(const std::string& path, const TStoreOptions& waits) : Db(path, waits) {}

  bool Open(std::string& reason) {
    // The schema first: a database of another program's is refused before
    // anything of it (its journal mode) is changed.
    return Db.Open(reason) && Schema(reason) && Db.Durable(reason);
  }

  bool Write(const TRecord& record) override {
    std::string reason;
    // The id is the key: a record sent twice (a spool sent again) is stored once.
    TSqliteStatement statement = Db.Prepare(
        "INSERT OR IGNORE INTO records (" + RecordColumnList() + ") VALUES (" + RecordParameterMarks() + ")", reason);
    if (statement) TSqliteDatabase::BindRecord(statement.get(), 1, record);
    if (!statement || !Db.Step(statement.get(), reason)) return Failed(reason, Db.WaitOutcome());
    Succeeded();
    return true;
  }

  bool Read(const TRecordFilter& filter, std::vector<TRecord>& records) override {
    std::vector<std::string> values;
    const std::string sql =
        "SELECT " + RecordColumnList() + " FROM records WHERE 1" + RecordFilterSql(filter, values) + " ORDER BY time, rowid";
    std::string reason;
    return Db.Query(sql, values, reason,
                    [&records](sqlite3_stmt* row) { records.push_back(TSqliteDatabase::RowRecord(row, 0)); }) ||
           Failed(reason);
  }

  bool Summarize(const TRecordFilter& filter, const std::string& by, std::vector<TSummaryRow>& rows) override {
    std::vector<std::string> values;
    const std::string where = " FROM records WHERE 1" + RecordFilterSql(filter, values);
    std::string reason;
    TSummaryBuilder summary;
    if (!Db.Query(SummarySql(by, where, "rowid"), values, reason, [&summary](sqlite3_stmt* row) {
          summary.Add(TSqliteDatabase::Text(row, 0), TSqliteDatabase::Text(row, 1), TSqliteDatabase::Text(row, 2));
        }))
      return Failed(reason);
    rows = summary.Rows();
    return true;
  }

 private:
  // The tables made on first use; a database that has tables of another
  // program's, or a schema from a newer kelvo, is left as it is.
  bool Schema(std::string& reason) {
    if (!Db.Exec("BEGIN IMMEDIATE", reason)) return false;
    if (!MakeSchema(reason)) {
      std::string ignored;
      Db.Exec("ROLLBACK", ignored);
      return false;
    }
    return Db.Exec("COMMIT", reason);
  }

  bool MakeSchema(std::string& reason) {
    std::vector<std::string> names;
    if (!Db.Tables(names, reason)) return false;
    const bool ours = std::find(names.begin(), names.end(), "kelvo_schema") != names.end();
    if (names.empty()) return Db.Exec(SchemaSql(), reason);
    if (!ours) {
      reason = "it has tables kelvo did not make (" + names[0] + (names.size() > 1 ? ", ..." : "") +
               "); it is left as it is";
      return false;
    }
    int found = 0;
    if (!Db.Query("SELECT version FROM kelvo_schema", {}, reason,
                  [&found](sqlite3_stmt* row) { found = sqlite3_column_int(row, 0); }))
      return false;
    if (found > SchemaVersion) {
      reason = Format("its records are of schema %d, made by a newer kelvo (this one knows %d)", found, SchemaVersion);
      return false;
    }
    if (found < 1 || std::find(names.begin(), names.end(), "records") == names.end()) {
      reason = "its kelvo_schema table has no version this kelvo knows";
      return false;
    }
    // An older kelvo's schema brought up to this one's, in the same transaction.
    if (found < SchemaVersion)
      return Db.Exec(BoardIndexSql() + "UPDATE kelvo_schema SET version = " + std::to_string(SchemaVersion) + ";",
                     reason);
    return true;
  }

  TSqliteDatabase Db;
};

}  // namespace

std::unique_ptr<TRecordStore> OpenSqliteStore(const std::string& path, const TStoreOptions& waits, std::string& reason) {
  auto store = std::make_unique<TSqliteStore>(path, waits);
  if (!store->Open(reason)) return nullptr;
  return store;
}

}  // namespace kelvo
