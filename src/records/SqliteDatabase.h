#pragma once
// A SQLite database as the records and the spool use it: opened with a
// bounded busy wait in slices that see the stop, statements prepared and
// stepped with every value a bound parameter, records bound and read by the
// columns' table.
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/RecordStore.h"

namespace kelvo {

struct TFinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using TSqliteStatement = std::unique_ptr<sqlite3_stmt, TFinalizeStatement>;

class TSqliteDatabase {
 public:
  TSqliteDatabase(std::string path, const TStoreOptions& waits) : Path(std::move(path)), Waits(waits) {}
  TSqliteDatabase(const TSqliteDatabase&) = delete;
  TSqliteDatabase& operator=(const TSqliteDatabase&) = delete;
  ~TSqliteDatabase();

  // The file opened (made when new) with the busy wait set.
  bool Open(std::string& reason);
  // Write-ahead journal, every commit on the disk before it is reported:
  // a record reported as written survives a kill or a lost power, and
  // readers do not hold writers up. Waited for as a write is.
  bool Durable(std::string& reason);

  bool Exec(const std::string& sql, std::string& reason);
  TSqliteStatement Prepare(const std::string& sql, std::string& reason);
  // sql with values bound in order, each row given to take.
  bool Query(const std::string& sql, const std::vector<std::string>& values, std::string& reason,
             const std::function<void(sqlite3_stmt*)>& take);
  // A statement that changes the database, run to its end; false with the
  // reason (another writer held the database past the bound, a stop).
  bool Step(sqlite3_stmt* statement, std::string& reason);
  // The names of the database's tables.
  bool Tables(std::vector<std::string>& names, std::string& reason);

  // How the last wait for another writer ended.
  TFileLock::TOutcome WaitOutcome() const;
  sqlite3* Get() const { return Db; }

  static void Bind(sqlite3_stmt* statement, int index, const std::string& value);
  // Every column of record, bound from index on.
  static void BindRecord(sqlite3_stmt* statement, int index, const TRecord& record);
  static std::string Text(sqlite3_stmt* row, int column);
  // A record from a row whose columns, from first on, are RecordColumns().
  static TRecord RowRecord(sqlite3_stmt* row, int first);

 private:
  static int Busy(void* self, int);
  void BeginCall();
  std::string WhyNotWritten() const;

  std::string Path;
  TStoreOptions Waits;
  sqlite3* Db = nullptr;
  uint32_t BusySince = 0;
  bool Busied = false, Stopped = false, TimedOut = false;
};

}  // namespace kelvo
