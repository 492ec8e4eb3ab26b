#pragma once
// Where the records go, one interface for every kind of store: a CSV file
// (the results file), a SQLite database, or a database server through ODBC.
// A target names its kind: "line.csv", "line.db" (.sqlite, .sqlite3),
// "odbc:DSN=line".
#include <memory>
#include <string>
#include <vector>

#include "base/FileAccess.h"
#include "base/StopRequest.h"
#include "records/Record.h"
#include "records/Summary.h"

namespace kelvo {

enum TStoreKind : uint8_t { skCsv, skSqlite, skOdbc };

// The kind a target names; a name with no kind of its own is a CSV file, as
// the results file has always been.
TStoreKind StoreKindOf(const std::string& target);

// How a store waits for others: the stop request that ends a wait, and how
// long another writer's lock (a CSV file's, a SQLite database's) is waited for.
struct TStoreWaits {
  const TStopRequest* Stop = nullptr;
  uint32_t LockWaitMs = FileLockWaitMs;
};

class TRecordStore {
 public:
  virtual ~TRecordStore() = default;
  // The record written whole, in one transaction, or not at all; false with
  // the reason in Failure(). A record whose id is there already is not
  // written again (and that is no failure).
  virtual bool Write(const TRecord& record) = 0;
  // The records the filter asks for, oldest first; false with the reason.
  virtual bool Read(const TRecordFilter& filter, std::vector<TRecord>& records) = 0;
  // The summary of the records the filter asks for, by group (see Summary.h);
  // a store that can count where it keeps them does.
  virtual bool Summarize(const TRecordFilter& filter, const std::string& by, std::vector<TSummaryRow>& rows) {
    std::vector<TRecord> records;
    if (!Read(filter, records)) return false;
    rows = kelvo::Summarize(records, by);
    return true;
  }
  const std::string& Failure() const { return FFailure; }
  // How the last wait for another writer ended (a lock held past the bound,
  // a stop), for a caller that tells those apart.
  TFileLock::TOutcome LockOutcome() const { return FLockOutcome; }

 protected:
  bool Failed(std::string reason, TFileLock::TOutcome lock = TFileLock::loHeld) {
    FFailure = std::move(reason);
    FLockOutcome = lock;
    return false;
  }
  void Succeeded() { FLockOutcome = TFileLock::loHeld; }

 private:
  std::string FFailure;
  TFileLock::TOutcome FLockOutcome = TFileLock::loHeld;
};

// The store a target names, opened (a file or database created, its header
// or schema made when new), or nullptr with the reason. A database made by
// another program is refused, never altered.
std::unique_ptr<TRecordStore> OpenRecordStore(const std::string& target, const TStoreWaits& waits,
                                              std::string& reason, TFileLock::TOutcome* lock = nullptr);

}  // namespace kelvo
