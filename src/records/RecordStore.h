#pragma once
// Where the records go, one interface for every kind of store: a CSV file
// (the results file), a SQLite database, or a database server through ODBC.
// A target names its kind: "line.csv", "line.db" (.sqlite, .sqlite3),
// "odbc:DSN=line".
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/FileAccess.h"
#include "base/StopRequest.h"
#include "records/Record.h"
#include "records/Summary.h"

namespace kelvo {

enum TStoreKind : uint8_t { skCsv, skSqlite, skOdbc };

// The kind a target names; a name with no kind of its own is a CSV file, as
// the results file has always been.
TStoreKind StoreKindOf(const std::string& target);

// What a station's lease did, for whoever follows the line: Kind is one of
// "leased", "refilled", "away" (a board took its numbers from the lease while
// the database did not answer), "settled" (numbers taken meanwhile settled
// with their records), "given_back", "kept" (not given back: the database
// away), "taken_over" (an ended kelvo's), "voided" (a killed kelvo's boards'
// numbers), "failed"; Text says it as a line.
struct TLeaseNews {
  std::string Kind, Counter;  // Counter: "" for the lease as a whole
  uint64_t Numbers = 0;
  std::string Text;
};

// How a store is reached: the stop request that ends a wait, how long
// another writer's lock (a CSV file's, a SQLite database's) is waited for,
// a server's password when the target does not hold it, and the spool: where
// records that cannot reach a database wait to be sent ("" for the station's
// own, UserDataFile's spool.db), and what the store has to say of it (once
// when records begin to be spooled, once when they have all been sent).
struct TStoreOptions {
  const TStopRequest* Stop = nullptr;
  uint32_t LockWaitMs = FileLockWaitMs;
  std::string Password;
  std::string Spool;
  std::function<void(const std::string&)> Notice;
  std::function<void(const TLeaseNews&)> LeaseNews;  // a lease's news; its text to Notice when unset
  TClock* Clock = nullptr;  // the waits' clock; the system's when null
  // How long one call on a database server is waited for (a server that
  // accepted and stopped answering holds its call, never the caller).
  uint32_t CallBoundMs = 15000;
  // A line's store: its spool made at once, and each record kept in it as
  // it is made (Keep), before it waits its turn to be sent.
  bool KeepAhead = false;
  // Read only (a page of the line's): nothing made, changed or spooled; a
  // database with no records of this kelvo's schema is refused.
  bool ReadOnly = false;
};

// A target as it may be shown: a connection string's password replaced by ***.
std::string ShownTarget(const std::string& target);
// The store a target is, whatever folder it was named from: a file's whole
// path, a connection string without its password. The spool keeps each
// store's records under it.
std::string StoreIdentity(const std::string& target);
// An ODBC connection string as a driver is given it: with the password in
// it (PWD={...}, in place of one it had) unless password is "", values in
// braces that need none given without them, and for PostgreSQL's driver
// TCP keep-alives unless the string sets its own.
std::string ConnectionWithPassword(const std::string& connection, const std::string& password);
// text with each occurrence of secret that stands as a value of its own
// (not letters of a longer word) replaced by ***.
std::string MaskedText(std::string text, const std::string& secret);
// The password a connection string holds, "" for none.
std::string ConnectionPassword(const std::string& connection);

class TRecordStore {
 public:
  virtual ~TRecordStore() = default;
  // The record written whole, in one transaction, or not at all; false with
  // the reason in Failure(). A record whose id is there already is not
  // written again (and that is no failure). A database settles the numbers
  // reserved for it (record.Settles) in the same transaction.
  virtual bool Write(const TRecord& record) = 0;
  // The record kept where a kill cannot take it (a database's spool, with
  // KeepAhead) on the caller's thread, before its turn to be written comes;
  // Write sends it then. False when it could not be kept (Write still
  // writes it).
  virtual bool Keep(const TRecord& record) {
    (void)record;
    return false;
  }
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
  // What a spool holds for this store sent now; false, with the reason,
  // while some is left. count says where the spool is and how many records
  // were sent and are left. Unless now, a database that failed lately is not
  // waited for again before its pause is over (a run's end after a record
  // that waited its bound for it).
  struct TSpoolCount {
    std::string Spool;
    uint64_t Sent = 0, Left = 0;
  };
  virtual bool Flush(TSpoolCount& count, bool now = true) {
    (void)now;
    count = TSpoolCount();
    return true;
  }
  // Numbers handed out once, on every station that shares the store: the
  // next number of a counter (made at Start when new) reserved for a record
  // in one transaction, before its board is touched; rsExhausted, and
  // nothing reserved, when the next would pass its end. A number reserved
  // is never handed out again, whatever becomes of its board.
  enum TReserve : uint8_t { rsReserved, rsExhausted, rsFailed };
  struct TCounter {
    std::string Name;
    uint64_t Start = 0, Step = 1, End = 0;
  };
  // Whom a number is reserved for: the record the board's run will make,
  // the board's own name ("" when it has none), and the process that holds
  // the reservation until the board's result settles it ("station/pid").
  struct TClaim {
    std::string RecordId, Board, Holder;
  };
  virtual TReserve Reserve(const TCounter& counter, const TClaim& claim, uint64_t& value) {
    (void)counter, (void)claim, (void)value;
    Failed(NoNumbers);
    return rsFailed;
  }
  // A board that has its numbers already (a repaired board): those last
  // reserved under its name, or else those that went with Counter's number
  // Value, each counter's, reserved again for claim (and under claim's
  // board name from now on). numbers is empty when the board had none.
  // Only numbers settled (used, or void when the board's run failed) are
  // taken: one still reserved is another kelvo's, for a board it is
  // programming now, and the recall fails saying so.
  struct TEarlier {
    std::string Board, Counter;
    bool HasValue = false;
    uint64_t Value = 0;
  };
  virtual bool Recall(const TEarlier& board, const TClaim& claim, std::map<std::string, uint64_t>& numbers) {
    (void)board, (void)claim, numbers.clear();
    return Failed(NoNumbers);
  }
  // The numbers reserved for a record marked used (its board completed) or
  // void (it did not: the number is spent all the same).
  virtual bool Settle(const std::string& recordId, bool used) {
    (void)recordId, (void)used;
    return Failed(NoNumbers);
  }
  // Reservations whose holder ended without settling them (killed between
  // the reservation and the board's result) marked void: those of holders
  // whose name begins with prefix and that gone() says have ended. voided
  // counts the numbers.
  virtual bool VoidStale(const std::string& prefix, const std::function<bool(const std::string&)>& gone,
                         uint64_t& voided) {
    (void)prefix, (void)gone, voided = 0;
    return Failed(NoNumbers);
  }
  // A lease: up to count numbers of a counter reserved ahead for holder in
  // one transaction (numbers given back first, lowest first, then the
  // counter's next; never past its end: the last lease is short), marked
  // leased. rsExhausted, and nothing leased, when none is left.
  virtual TReserve Lease(const TCounter& counter, const std::string& holder, uint32_t count,
                         std::vector<uint64_t>& values) {
    (void)counter, (void)holder, (void)count, values.clear();
    Failed(NoNumbers);
    return rsFailed;
  }
  // Leased numbers no board took given back (those of counter in values).
  virtual bool GiveBack(const std::string& counter, const std::vector<uint64_t>& values) {
    (void)counter, (void)values;
    return Failed(NoNumbers);
  }
  // Leased numbers a board took whose record will never come (its kelvo
  // ended while the board was programmed) given to that record id and
  // void, in one transaction.
  virtual bool Spent(const std::string& recordId, const std::string& board,
                     const std::vector<std::pair<std::string, uint64_t>>& taken) {
    (void)recordId, (void)board, (void)taken;
    return Failed(NoNumbers);
  }
  // Each holder's lease of each counter, as the store has them.
  struct TLeaseRow {
    std::string Holder, Counter, Since;
    uint64_t Count = 0, Lowest = 0, Highest = 0;
  };
  virtual bool Leases(std::vector<TLeaseRow>& rows) {
    rows.clear();
    return Failed(NoNumbers);
  }
  // A station's boards take their numbers of these counters from a lease
  // of size numbers held for holder, refilled ahead (none when size is 0):
  // only a store with a spool, which keeps the lease, leases. Numbers an
  // ended kelvo of this spool leased are taken over first.
  virtual void UseLeases(const std::vector<TCounter>& counters, const std::string& holder, uint32_t size) {
    (void)counters, (void)holder, (void)size;
  }
  // The lease's numbers no board took given back (a clean stop); false,
  // with the reason, when they stay in the spool for the next start.
  virtual bool EndLeases() { return true; }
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
  static constexpr const char* NoNumbers = "a CSV file hands out no numbers: a database does (.db, odbc:)";
  std::string FFailure;
  TFileLock::TOutcome FLockOutcome = TFileLock::loHeld;
};

// The store a target names, opened (a file or database created, its header
// or schema made when new), or nullptr with the reason. A database made by
// another program is refused, never altered. A database's records that cannot
// be written (a server down, a SQLite database held past the bound) go to
// the spool and are sent, in order, when it answers again; a server that does
// not answer when it is opened is no failure: its records are spooled.
std::unique_ptr<TRecordStore> OpenRecordStore(const std::string& target, const TStoreOptions& options,
                                              std::string& reason, TFileLock::TOutcome* lock = nullptr);

}  // namespace kelvo
