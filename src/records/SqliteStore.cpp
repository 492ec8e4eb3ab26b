// The SQLite store: one database file, one record a transaction, every value
// a bound parameter. The schema is the tool's: made on first use, its version
// kept in the database, and a database with tables of another program's is
// refused, never altered. Other writers (stations on this computer) are
// waited for with a bounded busy time, in slices that see the stop.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "base/Clock.h"
#include "base/Text.h"
#include "records/Stores.h"

namespace kelvo {

namespace {

constexpr int SchemaVersion = 1;
constexpr uint32_t BusySliceMs = 50;

struct TCloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct TFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using TDatabase = std::unique_ptr<sqlite3, TCloseDatabase>;
using TStatement = std::unique_ptr<sqlite3_stmt, TFinalize>;

// The schema: the records table, its indexes for the queries the command
// makes, and the version table.
std::string SchemaSql() {
  std::string columns;
  for (const TRecordColumn& column : RecordColumns()) {
    const std::string name = column.Name;
    columns += (columns.empty() ? "" : ", ") + name +
               (name == "record_id" ? " TEXT PRIMARY KEY" : column.Number ? " INTEGER NOT NULL DEFAULT 0" : " TEXT");
  }
  return "CREATE TABLE records (" + columns +
         ");"
         "CREATE INDEX records_time ON records (time);"
         "CREATE INDEX records_lot ON records (lot);"
         "CREATE INDEX records_board ON records (board);"
         "CREATE INDEX records_port ON records (port);"
         "CREATE INDEX records_file ON records (file_sha256);"
         "CREATE TABLE kelvo_schema (version INTEGER NOT NULL);"
         "INSERT INTO kelvo_schema (version) VALUES (" +
         std::to_string(SchemaVersion) + ");";
}

class TSqliteStore : public TRecordStore {
 public:
  TSqliteStore(const std::string& path, const TStoreWaits& waits) : Path(path), Waits(waits) {}

  bool Open(std::string& reason) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(Path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                             SQLITE_OPEN_FULLMUTEX, nullptr);
    Db.reset(db);
    if (opened != SQLITE_OK) {
      reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
      return false;
    }
    // Busy: waited for here, in slices that see the stop (see Busy).
    sqlite3_busy_handler(Db.get(), &TSqliteStore::Busy, this);
    // The schema first: a database of another program's is refused before
    // anything of it (its journal mode) is changed. Then: a record reported
    // as written survives a kill or a lost power, and readers do not hold
    // writers up. Stations that open one new database at once meet here:
    // the journal's change waits for the others as a write does.
    if (!Schema(reason)) return false;
    const uint32_t start = SystemClock().TickMs();
    for (;;) {
      if (Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", reason)) return true;
      const int code = sqlite3_errcode(Db.get());
      if (code != SQLITE_BUSY && code != SQLITE_LOCKED && code != SQLITE_IOERR) return false;
      if (StopRequested(Waits.Stop) || SystemClock().TickMs() - start >= Waits.LockWaitMs) return false;
      SystemClock().SleepMs(BusySliceMs);
    }
  }

  bool Write(const TRecord& record) override {
    std::string reason;
    if (!Insert(record, reason)) return Failed(reason, Stopped ? TFileLock::loStopped
                                                      : TimedOut ? TFileLock::loTimedOut
                                                                 : TFileLock::loHeld);
    Succeeded();
    return true;
  }

  bool Read(const TRecordFilter& filter, std::vector<TRecord>& records) override {
    std::string sql = "SELECT ";
    for (const TRecordColumn& column : RecordColumns()) sql += std::string(column.Name) + ",";
    sql.back() = ' ';
    std::vector<std::string> values;
    sql += "FROM records WHERE 1" + FilterSql(filter, values) + " ORDER BY time, rowid";
    std::string reason;
    return Query(sql, values, reason, [&records](sqlite3_stmt* row) { records.push_back(RowRecord(row)); }) ||
           Failed(reason);
  }

  bool Summarize(const TRecordFilter& filter, const std::string& by, std::vector<TSummaryRow>& rows) override {
    const std::string group = GroupSql(by);
    std::vector<std::string> values;
    const std::string where = " FROM records WHERE 1" + FilterSql(filter, values);
    // Each board's attempts in order: its first, and its last.
    const std::string sql =
        "SELECT g, COUNT(*), SUM(n = 1), SUM(n = 1 AND good), SUM(m = 1 AND good) FROM ("
        "SELECT g, good, ROW_NUMBER() OVER (PARTITION BY g, b ORDER BY time, id) AS n, "
        "ROW_NUMBER() OVER (PARTITION BY g, b ORDER BY time DESC, id DESC) AS m FROM ("
        "SELECT " + group + " AS g, CASE WHEN board <> '' THEN 'board ' || board ELSE 'port ' || port END AS b, "
        "result = 'completed' AS good, time, rowid AS id" + where + ")) GROUP BY g ORDER BY g";
    std::string reason;
    if (!Query(sql, values, reason, [&](sqlite3_stmt* row) {
          TSummaryRow summary;
          summary.Group = Text(row, 0);
          summary.Attempts = static_cast<uint64_t>(sqlite3_column_int64(row, 1));
          summary.Boards = static_cast<uint64_t>(sqlite3_column_int64(row, 2));
          summary.FirstCompleted = static_cast<uint64_t>(sqlite3_column_int64(row, 3));
          summary.LastCompleted = static_cast<uint64_t>(sqlite3_column_int64(row, 4));
          rows.push_back(std::move(summary));
        }))
      return Failed(reason);
    const std::string failures =
        "SELECT " + group + ", result, COUNT(*)" + where + " AND result <> 'completed' GROUP BY 1, 2";
    std::map<std::string, TSummaryRow*> byName;
    for (TSummaryRow& summary : rows) byName[summary.Group] = &summary;
    const bool ok = Query(failures, values, reason, [&](sqlite3_stmt* row) {
      const auto found = byName.find(Text(row, 0));
      if (found != byName.end()) found->second->Failures[Text(row, 1)] = static_cast<uint64_t>(sqlite3_column_int64(row, 2));
    });
    return ok || Failed(reason);
  }

 private:
  // The group is one of a fixed few expressions, never text of the user's.
  static std::string GroupSql(const std::string& by) {
    if (by == "lot") return "lot";
    if (by == "station") return "station";
    if (by == "day") return "substr(time, 1, 10)";
    if (by == "file") return "substr(file_sha256, 1, 16)";
    return "'all'";
  }

  static std::string Text(sqlite3_stmt* row, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(row, column))) : std::string();
  }

  // sql with values bound in order, each row given to take.
  bool Query(const std::string& sql, const std::vector<std::string>& values, std::string& reason,
             const std::function<void(sqlite3_stmt*)>& take) {
    TStatement statement = Prepare(sql, reason);
    if (!statement) return false;
    int index = 1;
    for (const std::string& value : values) Bind(statement.get(), index++, value);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) take(statement.get());
    if (step == SQLITE_DONE) return true;
    reason = sqlite3_errmsg(Db.get());
    return false;
  }

  // The filter's conditions, each value a parameter in values.
  static std::string FilterSql(const TRecordFilter& filter, std::vector<std::string>& values) {
    std::string sql;
    const auto where = [&](const std::string& value, const char* condition) {
      if (value.empty()) return;
      sql += std::string(" AND ") + condition;
      values.push_back(value);
    };
    where(filter.Lot, "lot = ?");
    where(filter.Board, "board = ?");
    where(filter.Station, "station = ?");
    where(filter.Result, "result = ?");
    where(filter.Since, "time >= ?");
    where(filter.Until, "time < ?");
    where(filter.FileSha256, "file_sha256 = ?");
    // A port, and a station's boards on it ("PORT #3").
    if (!filter.Port.empty()) {
      sql += " AND (port = ? OR substr(port, 1, length(?)) = ?)";
      values.insert(values.end(), {filter.Port, filter.Port + " #", filter.Port + " #"});
    }
    return sql;
  }

  static TRecord RowRecord(sqlite3_stmt* statement) {
    TRecord record;
    int i = 0;
    for (const TRecordColumn& column : RecordColumns()) {
      if (column.Number) {
        record.*column.Number = sqlite3_column_int64(statement, i);
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        record.*column.Text =
            text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, i))) : std::string();
      }
      ++i;
    }
    return record;
  }

  static int Busy(void* self, int) {
    auto* store = static_cast<TSqliteStore*>(self);
    TClock& clock = SystemClock();
    if (!store->Busied) {
      store->Busied = true;
      store->BusySince = clock.TickMs();
    }
    if (StopRequested(store->Waits.Stop)) {
      store->Stopped = true;
      return 0;
    }
    if (clock.TickMs() - store->BusySince >= store->Waits.LockWaitMs) {
      store->TimedOut = true;
      return 0;
    }
    clock.SleepMs(BusySliceMs);
    return 1;
  }

  void BeginCall() {
    Busied = false;
    Stopped = TimedOut = false;
  }

  bool Exec(const std::string& sql, std::string& reason) {
    BeginCall();
    char* error = nullptr;
    if (sqlite3_exec(Db.get(), sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return true;
    reason = error ? error : sqlite3_errmsg(Db.get());
    sqlite3_free(error);
    return false;
  }

  TStatement Prepare(const std::string& sql, std::string& reason) {
    BeginCall();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(Db.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      reason = sqlite3_errmsg(Db.get());
      return TStatement();
    }
    return TStatement(statement);
  }

  static void Bind(sqlite3_stmt* statement, int index, const std::string& value) {
    sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }

  // The tables made on first use; a database that has tables of another
  // program's, or a schema from a newer kelvo, is left as it is.
  bool Schema(std::string& reason) {
    if (!Exec("BEGIN IMMEDIATE", reason)) return false;
    if (!MakeSchema(reason)) {
      std::string ignored;
      Exec("ROLLBACK", ignored);
      return false;
    }
    return Exec("COMMIT", reason);
  }

  bool MakeSchema(std::string& reason) {
    TStatement tables = Prepare("SELECT name FROM sqlite_master WHERE type = 'table'", reason);
    if (!tables) return false;
    std::vector<std::string> names;
    while (sqlite3_step(tables.get()) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(tables.get(), 0)));
    tables.reset();
    const bool ours = std::find(names.begin(), names.end(), "kelvo_schema") != names.end();
    if (names.empty()) return Exec(SchemaSql(), reason);
    if (!ours) {
      reason = "it has tables kelvo did not make (" + names[0] + (names.size() > 1 ? ", ..." : "") +
               "); it is left as it is";
      return false;
    }
    TStatement version = Prepare("SELECT version FROM kelvo_schema", reason);
    if (!version) return false;
    const int found = sqlite3_step(version.get()) == SQLITE_ROW ? sqlite3_column_int(version.get(), 0) : 0;
    if (found > SchemaVersion) {
      reason = Format("its records are of schema %d, made by a newer kelvo (this one knows %d)", found, SchemaVersion);
      return false;
    }
    if (found < 1 || std::find(names.begin(), names.end(), "records") == names.end()) {
      reason = "its kelvo_schema table has no version this kelvo knows";
      return false;
    }
    return true;
  }

  bool Insert(const TRecord& record, std::string& reason) {
    std::string names, marks;
    for (const TRecordColumn& column : RecordColumns()) {
      names += (names.empty() ? "" : ",") + std::string(column.Name);
      marks += marks.empty() ? "?" : ",?";
    }
    // The id is the key: a record sent twice (a spool sent again) is stored once.
    TStatement statement = Prepare("INSERT OR IGNORE INTO records (" + names + ") VALUES (" + marks + ")", reason);
    if (!statement) return false;
    int index = 1;
    for (const TRecordColumn& column : RecordColumns()) {
      if (column.Number) sqlite3_bind_int64(statement.get(), index++, record.*column.Number);
      else Bind(statement.get(), index++, record.*column.Text);
    }
    if (sqlite3_step(statement.get()) == SQLITE_DONE) return true;
    reason = WhyNotWritten();
    return false;
  }

  std::string WhyNotWritten() const {
    if (Stopped) return "stopped while another program held the database";
    if (TimedOut)
      return "another program held the database for " +
             (Waits.LockWaitMs % 1000 == 0 ? Format("%u s", Waits.LockWaitMs / 1000)
                                           : Format("%.1f s", Waits.LockWaitMs / 1000.0));
    return Format("%s (%d)", sqlite3_errmsg(Db.get()), sqlite3_extended_errcode(Db.get()));
  }

  std::string Path;
  TStoreWaits Waits;
  TDatabase Db;
  uint32_t BusySince = 0;
  bool Busied = false, Stopped = false, TimedOut = false;
};

}  // namespace

std::unique_ptr<TRecordStore> OpenSqliteStore(const std::string& path, const TStoreWaits& waits, std::string& reason) {
  auto store = std::make_unique<TSqliteStore>(path, waits);
  if (!store->Open(reason)) return nullptr;
  return store;
}

}  // namespace kelvo
