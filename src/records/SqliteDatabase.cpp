/*
 * Wraps one SQLite connection: it opens the file, switches the journal to WAL with full sync, runs
 * statements and queries, and moves records into and out of rows in the order RecordColumns gives.
 * Exec and Prepare both clear the busy state first. While a statement waits for another writer,
 * Busy notes when the wait began and whether a stop or the bound ended it. WhyNotWritten then
 * turns that state into the reason a caller sees.
 */
#include "records/SqliteDatabase.h"

#include "base/Clock.h"
#include "base/Text.h"

namespace kelvo {

namespace {

// One sleep between checks of the stop and the bound, so a stop is seen within about this long.
constexpr uint32_t BusySliceMs = 50;

}  // namespace

TSqliteDatabase::~TSqliteDatabase() { sqlite3_close_v2(Db); }

bool TSqliteDatabase::Open(std::string& reason) {
  // FULLMUTEX opens the connection in serialized mode; a read-only open never creates the file.
  const int opened =
      sqlite3_open_v2(Path.c_str(), &Db,
                      (Waits.ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                          SQLITE_OPEN_FULLMUTEX,
                      nullptr);
  if (opened != SQLITE_OK) {
    // A failed open may still leave a handle that holds the message; without one, only the code's
    // text is left.
    reason = Db ? sqlite3_errmsg(Db) : sqlite3_errstr(opened);
    return false;
  }
  // Busy: waited for here, in slices that see the stop (see Busy).
  sqlite3_busy_handler(Db, &TSqliteDatabase::Busy, this);
  return true;
}

bool TSqliteDatabase::Durable(std::string& reason) {
  // Stations that open one new database at once meet here: the journal's
  // change waits for the others as a write does.
  TClock& clock = Waits.Clock ? *Waits.Clock : SystemClock();
  const uint32_t start = clock.TickMs();
  for (;;) {
    if (Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", reason)) return true;
    const int code = sqlite3_errcode(Db);
    // Only busy, locked or I/O errors are retried; any other failure, such as a file that is no
    // database, ends at once.
    if (code != SQLITE_BUSY && code != SQLITE_LOCKED && code != SQLITE_IOERR) return false;
    // Unsigned subtraction keeps the elapsed time right across the tick counter's wrap; with a
    // 5000 ms bound that is about 100 tries.
    if (StopRequested(Waits.Stop) || clock.TickMs() - start >= Waits.LockWaitMs) return false;
    clock.SleepMs(BusySliceMs);
  }
}

int TSqliteDatabase::Busy(void* self, int) {
  auto* database = static_cast<TSqliteDatabase*>(self);
  TClock& clock = database->Waits.Clock ? *database->Waits.Clock : SystemClock();
  // The first call of a wait fixes BusySince, so the bound counts from the wait's start, not from
  // the last retry.
  if (!database->Busied) {
    database->Busied = true;
    database->BusySince = clock.TickMs();
  }
  if (StopRequested(database->Waits.Stop)) {
    database->Stopped = true;
    // Returning 0 makes SQLite give up with SQLITE_BUSY; the flag tells WhyNotWritten why.
    return 0;
  }
  if (clock.TickMs() - database->BusySince >= database->Waits.LockWaitMs) {
    database->TimedOut = true;
    return 0;
  }
  clock.SleepMs(BusySliceMs);
  return 1;
}

// Runs before each statement, or an earlier wait's start and flags would count against the next
// one.
void TSqliteDatabase::BeginCall() {
  Busied = false;
  Stopped = TimedOut = false;
}

TFileLock::TOutcome TSqliteDatabase::WaitOutcome() const {
  // A stop outranks a time-out when both were flagged.
  return Stopped ? TFileLock::loStopped : TimedOut ? TFileLock::loTimedOut : TFileLock::loHeld;
}

bool TSqliteDatabase::Exec(const std::string& sql, std::string& reason) {
  BeginCall();
  char* error = nullptr;
  if (sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return true;
  reason = error ? error : sqlite3_errmsg(Db);
  sqlite3_free(error);
  return false;
}

TSqliteStatement TSqliteDatabase::Prepare(const std::string& sql, std::string& reason) {
  BeginCall();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(Db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    reason = sqlite3_errmsg(Db);
    return TSqliteStatement();
  }
  return TSqliteStatement(statement);
}

bool TSqliteDatabase::Query(const std::string& sql, const std::vector<std::string>& values, std::string& reason,
                            const std::function<void(sqlite3_stmt*)>& take) {
  TSqliteStatement statement = Prepare(sql, reason);
  if (!statement) return false;
  int index = 1;
  for (const std::string& value : values) Bind(statement.get(), index++, value);
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) take(statement.get());
  if (step == SQLITE_DONE) return true;
  reason = WhyNotWritten();
  return false;
}

bool TSqliteDatabase::Step(sqlite3_stmt* statement, std::string& reason) {
  if (sqlite3_step(statement) == SQLITE_DONE) return true;
  reason = WhyNotWritten();
  return false;
}

bool TSqliteDatabase::Tables(std::vector<std::string>& names, std::string& reason) {
  return Query("SELECT name FROM sqlite_master WHERE type = 'table'", {}, reason,
               [&names](sqlite3_stmt* row) { names.push_back(Text(row, 0)); });
}

std::string TSqliteDatabase::WhyNotWritten() const {
  if (Stopped) return "stopped while another program held the database";
  if (TimedOut)
    return "another program held the database for " +
           (Waits.LockWaitMs % 1000 == 0 ? Format("%u s", Waits.LockWaitMs / 1000)
                                         : Format("%.1f s", Waits.LockWaitMs / 1000.0));
  return Format("%s (%d)", sqlite3_errmsg(Db), sqlite3_extended_errcode(Db));
}

void TSqliteDatabase::Bind(sqlite3_stmt* statement, int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so value need not outlive the binding.
  sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void TSqliteDatabase::BindRecord(sqlite3_stmt* statement, int index, const TRecord& record) {
  // Uses one parameter per column from index on; empty Values are bound as NULL, not as empty
  // text.
  for (const TRecordColumn& column : RecordColumns()) {
    if (column.Number) sqlite3_bind_int64(statement, index++, record.*column.Number);
    else if (column.Text == &TRecord::Values && record.Values.empty()) sqlite3_bind_null(statement, index++);  // no values
    else Bind(statement, index++, record.*column.Text);
  }
}

std::string TSqliteDatabase::Text(sqlite3_stmt* row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  // The length comes from column_bytes, so embedded zeros survive; NULL reads as "".
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(row, column))) : std::string();
}

// first is the column of the record's first field; the rest follow the order BindRecord binds them
// in.
TRecord TSqliteDatabase::RowRecord(sqlite3_stmt* row, int first) {
  TRecord record;
  int i = first;
  for (const TRecordColumn& column : RecordColumns()) {
    if (column.Number) record.*column.Number = sqlite3_column_int64(row, i);
    else record.*column.Text = Text(row, i);
    ++i;
  }
  return record;
}

}  // namespace kelvo
