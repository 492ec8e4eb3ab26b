// The spool: records that could not reach their database (a server down,
// the network gone, a SQLite database held past the bound) kept in a SQLite
// file of the station's own, each committed to its disk before the run goes
// on, and sent to the database, oldest first, when it answers again. A
// record leaves the spool only after the database has it; sent twice (a
// kill between the two), it is stored once, its id being the key.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/BoundedCall.h"
#include "base/Clock.h"
#include "base/Text.h"
#include "base/SettingsFile.h"
#include "records/Leases.h"
#include "records/RecordSql.h"
#include "records/SqliteDatabase.h"
#include "records/Stores.h"

namespace kelvo {

namespace {

constexpr size_t SendBatch = 64;
// A server that did not answer is asked again no sooner than this: a
// network that is gone costs a login's time-out, not one a board.
constexpr uint32_t RetryAfterMs = 3000;

// The numbers a record took from a lease as the spool keeps them: a line
// "counter:value" each.
std::string TakenText(const std::vector<std::pair<std::string, uint64_t>>& taken) {
  std::string text;
  for (const auto& [counter, value] : taken) text += counter + ":" + std::to_string(value) + "\n";
  return text;
}

std::vector<std::pair<std::string, uint64_t>> TakenNumbers(const std::string& text) {
  std::vector<std::pair<std::string, uint64_t>> taken;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    const size_t colon = line.rfind(':');
    uint64_t value = 0;
    if (colon != std::string::npos && ParseNumber(line.substr(colon + 1), value))
      taken.emplace_back(line.substr(0, colon), value);
    start = end + 1;
  }
  return taken;
}

class TSpool {
 public:
  TSpool(std::string path, const TStoreOptions& waits) : FPath(std::move(path)), Db(FPath, waits) {}

  bool Open(std::string& reason) {
    if (!Db.Open(reason)) return false;
    std::vector<std::string> names;
    if (!Db.Tables(names, reason)) return false;
    if (!names.empty() && std::find(names.begin(), names.end(), "spooled") == names.end()) {
      reason = "it is no spool of kelvo's (it has other tables); it is left as it is";
      return false;
    }
    // settles: what the record's numbers become with it (used, void, or none).
    return Db.Exec("CREATE TABLE IF NOT EXISTS spooled (seq INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL, " +
                       RecordTableColumns("TEXT", "INTEGER", "UNIQUE") +
                       ", settles TEXT, taken TEXT);"
                       "CREATE INDEX IF NOT EXISTS spooled_target ON spooled (target, seq);",
                   reason) &&
           AddNewColumns(reason) && Db.Durable(reason);
  }

  const std::string& Path() const { return FPath; }

  bool Add(const std::string& target, const TRecord& record, std::string& reason) {
    const std::lock_guard<std::mutex> one(Use);
    TSqliteStatement statement = Db.Prepare("INSERT OR IGNORE INTO spooled (target," + RecordColumnList() +
                                                ",settles,taken) VALUES (?," + RecordParameterMarks() + ",?,?)",
                                            reason);
    if (!statement) return false;
    TSqliteDatabase::Bind(statement.get(), 1, target);
    TSqliteDatabase::BindRecord(statement.get(), 2, record);
    const int after = static_cast<int>(RecordColumns().size()) + 2;
    TSqliteDatabase::Bind(statement.get(), after, record.Settles);
    TSqliteDatabase::Bind(statement.get(), after + 1, TakenText(record.Taken));
    return Db.Step(statement.get(), reason);
  }

  // The oldest records kept for target, at most limit, with their places.
  bool Oldest(const std::string& target, size_t limit, std::vector<std::pair<int64_t, TRecord>>& records,
              std::string& reason) {
    const std::lock_guard<std::mutex> one(Use);
    return Db.Query("SELECT seq," + RecordColumnList() + ",settles,taken FROM spooled WHERE target = ? ORDER BY seq "
                        "LIMIT " + std::to_string(limit),
                    {target}, reason, [&records](sqlite3_stmt* row) {
                      TRecord record = TSqliteDatabase::RowRecord(row, 1);
                      const int after = static_cast<int>(RecordColumns().size()) + 1;
                      record.Settles = TSqliteDatabase::Text(row, after);
                      record.Taken = TakenNumbers(TSqliteDatabase::Text(row, after + 1));
                      records.emplace_back(sqlite3_column_int64(row, 0), std::move(record));
                    });
  }

  bool Remove(int64_t seq, std::string& reason) {
    const std::lock_guard<std::mutex> one(Use);
    TSqliteStatement statement = Db.Prepare("DELETE FROM spooled WHERE seq = ?", reason);
    if (!statement) return false;
    sqlite3_bind_int64(statement.get(), 1, seq);
    return Db.Step(statement.get(), reason);
  }

  // The stores the spool keeps records for, and how many each.
  std::vector<std::pair<std::string, uint64_t>> Targets() {
    const std::lock_guard<std::mutex> one(Use);
    std::vector<std::pair<std::string, uint64_t>> targets;
    std::string ignored;
    Db.Query("SELECT target, COUNT(*) FROM spooled GROUP BY target ORDER BY MIN(seq)", {}, ignored,
             [&targets](sqlite3_stmt* row) {
               targets.emplace_back(TSqliteDatabase::Text(row, 0), static_cast<uint64_t>(sqlite3_column_int64(row, 1)));
             });
    return targets;
  }

  bool Adopt(const std::string& from, const std::string& to, std::string& reason) {
    const std::lock_guard<std::mutex> one(Use);
    return Db.Query("UPDATE spooled SET target = ? WHERE target = ?", {to, from}, reason, nullptr);
  }

  uint64_t Count(const std::string& target) {
    const std::lock_guard<std::mutex> one(Use);
    uint64_t count = 0;
    std::string ignored;
    Db.Query("SELECT COUNT(*) FROM spooled WHERE target = ?", {target}, ignored,
             [&count](sqlite3_stmt* row) { count = static_cast<uint64_t>(sqlite3_column_int64(row, 0)); });
    return count;
  }

 private:
  // A spool an older kelvo made has the columns records had then: the newer
  // ones are added (empty for the records it holds).
  bool AddNewColumns(std::string& reason) {
    std::vector<std::string> has;
    if (!Db.Query("SELECT name FROM pragma_table_info('spooled')", {}, reason,
                  [&has](sqlite3_stmt* row) { has.push_back(TSqliteDatabase::Text(row, 0)); }))
      return false;
    for (const TRecordColumn& column : RecordColumns())
      if (std::find(has.begin(), has.end(), column.Name) == has.end() &&
          !Db.Exec(std::string("ALTER TABLE spooled ADD COLUMN ") + column.Name +
                       (column.Number ? " INTEGER NOT NULL DEFAULT 0" : " TEXT"),
                   reason))
        return false;
    for (const char* name : {"settles", "taken"})
      if (std::find(has.begin(), has.end(), name) == has.end() &&
          !Db.Exec(std::string("ALTER TABLE spooled ADD COLUMN ") + name + " TEXT", reason))
        return false;
    return true;
  }

  std::string FPath;
  std::mutex Use;  // records are kept from the ports' threads while others are sent
  TSqliteDatabase Db;
};

// A database store with the spool before it. A station's ports end their
// runs on threads of their own: one call at a time reaches the database
// (a connection is no thing to share) and the spool.
class TSpoolingStore : public TRecordStore {
 public:
  TSpoolingStore(std::string target, const TStoreOptions& options)
      : Target(std::move(target)), Key(StoreIdentity(Target)), Options(options) {}

  bool Open(std::string& reason) {
    // A spool that is there may hold records to send; one that is not is
    // made when a record first needs it (a line's, at once).
    OpenSpool(Options.KeepAhead);
    bool unreachable = false;
    if (!Reach(reason, &unreachable)) {
      // A server that is not there now is one to spool for; one that said
      // no (a password, a database of another program's) is not.
      if (!unreachable) return false;
      if (!OpenSpool(true)) {
        // Said as what it is: the server is away, and the spool that would
        // keep its records cannot.
        reason = Key + " does not answer (" + reason + "), and no spool can keep its records: " + SpoolFailure;
        return false;
      }
      reason.clear();
      return true;
    }
    // What an earlier run left is said when it is sent.
    Spooling = Spool && Spool->Count(Key) > 0;
    SendSpooled();
    return true;
  }

  bool Keep(const TRecord& record) override {
    // The spool and the lease were made at Open, before any port's thread.
    if (!Options.KeepAhead || !Spool) return false;
    std::string reason;
    return Spool->Add(Key, WithTaken(record), reason);
  }

  // A line's record is kept in the spool first (Keep, or here), committed
  // to its disk, then sent with whatever waits before it: a kelvo killed
  // while the database is slow to answer (or silent, until its bound) loses
  // no record. Another's goes to the database, and to the spool when the
  // database does not take it; with no spool, to the database alone.
  bool Write(const TRecord& record) override {
    const std::lock_guard<std::mutex> one(Lock);
    return Options.KeepAhead ? WriteAhead(record) : WriteThrough(record);
  }

  bool WriteAhead(const TRecord& record) {
    std::string reason;
    if (OpenSpool(true)) {
      if (Spool->Add(Key, WithTaken(record), reason)) {
        const bool sent = SendSpooled();
        if (!sent && !Spooling) {
          Spooling = true;
          Say("the records cannot reach " + Key + " (" + LastFailure + "); they are kept in " + Spool->Path() +
              " and sent when it answers");
        }
        Succeeded();
        return true;
      }
      reason = "it cannot be kept in " + Spool->Path() + ": " + reason;
    } else {
      reason = "no spool: " + SpoolFailure;
    }
    TFileLock::TOutcome outcome = TFileLock::loHeld;
    if (ToDatabase(record, outcome)) return true;
    return Failed(LastFailure + "; and " + reason, outcome);
  }

  bool WriteThrough(const TRecord& record) {
    TFileLock::TOutcome outcome = TFileLock::loHeld;
    if (ToDatabase(record, outcome)) return true;
    if (!OpenSpool(true)) return Failed(LastFailure + "; and no spool: " + SpoolFailure, outcome);
    std::string reason;
    if (!Spool->Add(Key, WithTaken(record), reason))
      return Failed(LastFailure + "; nor could the record be kept in " + Spool->Path() + ": " + reason, outcome);
    if (!Spooling) {
      Spooling = true;
      Say("the records cannot reach " + Key + " (" + LastFailure + "); they are kept in " + Spool->Path() +
          " and sent when it answers");
    }
    Succeeded();
    return true;
  }

  // What the spool keeps sent, then record: true when the database has it.
  bool ToDatabase(const TRecord& record, TFileLock::TOutcome& outcome) {
    if (!SendSpooled()) return false;
    std::string why;
    const TRecord sent = WithTaken(record);
    if (OnDatabase([sent](TRecordStore& db) { return db.Write(sent); }, why, &outcome)) {
      if (Station && !sent.Taken.empty()) Station->Settled(sent.Id);
      Succeeded();
      return true;
    }
    Lose(why);
    return false;
  }

  bool Read(const TRecordFilter& filter, std::vector<TRecord>& records) override {
    const std::lock_guard<std::mutex> one(Lock);
    std::string reason;
    if (!Reach(reason)) return Failed(reason);
    return Primary->Read(filter, records) || Failed(Primary->Failure());
  }

  bool Summarize(const TRecordFilter& filter, const std::string& by, std::vector<TSummaryRow>& rows) override {
    const std::lock_guard<std::mutex> one(Lock);
    std::string reason;
    if (!Reach(reason)) return Failed(reason);
    return Primary->Summarize(filter, by, rows) || Failed(Primary->Failure());
  }

  // A number is handed out by the database itself, now, or not at all: no
  // spool can stand in for it. (Each call takes copies of what it is given
  // and hands back its answer through an object of its own: a server's call
  // that is not back in time is left to end alone.)
  TReserve Reserve(const TCounter& counter, const TClaim& claim, uint64_t& value) override {
    if (Station && Station->Leasing(counter.Name)) {
      std::string reason;
      const TReserve taken = Station->Take(counter, claim, Away, value, reason);
      if (taken != rsReserved) {
        const std::lock_guard<std::mutex> one(Lock);
        Failed(reason);
      }
      return taken;
    }
    std::pair<TReserve, uint64_t> answer{rsFailed, 0};
    Direct<std::pair<TReserve, uint64_t>>(
        [counter, claim](TRecordStore& db, std::pair<TReserve, uint64_t>& out) {
          return (out.first = db.Reserve(counter, claim, out.second)) == rsReserved;
        },
        answer);
    value = answer.second;
    return answer.first;
  }

  bool Recall(const TEarlier& board, const TClaim& claim, std::map<std::string, uint64_t>& numbers) override {
    numbers.clear();
    return Direct<std::map<std::string, uint64_t>>(
        [board, claim](TRecordStore& db, std::map<std::string, uint64_t>& out) { return db.Recall(board, claim, out); },
        numbers);
  }

  bool Settle(const std::string& recordId, bool used) override {
    bool none = false;
    return Direct<bool>([recordId, used](TRecordStore& db, bool&) { return db.Settle(recordId, used); }, none);
  }

  // The leases this spool keeps (this kelvo's, and those it took over) are
  // no stale ones.
  bool VoidStale(const std::string& prefix, const std::function<bool(const std::string&)>& gone,
                 uint64_t& voided) override {
    voided = 0;
    const std::vector<std::string> kept = Station ? Station->Origins() : std::vector<std::string>();
    const auto stale = [gone, kept](const std::string& holder) {
      return gone(holder) && std::find(kept.begin(), kept.end(), holder) == kept.end();
    };
    return Direct<uint64_t>(
        [prefix, stale](TRecordStore& db, uint64_t& out) { return db.VoidStale(prefix, stale, out); }, voided);
  }

  TReserve Lease(const TCounter& counter, const std::string& holder, uint32_t count,
                 std::vector<uint64_t>& values) override {
    std::pair<TReserve, std::vector<uint64_t>> answer{rsFailed, {}};
    Direct<std::pair<TReserve, std::vector<uint64_t>>>(
        [counter, holder, count](TRecordStore& db, std::pair<TReserve, std::vector<uint64_t>>& out) {
          return (out.first = db.Lease(counter, holder, count, out.second)) == rsReserved;
        },
        answer);
    values = answer.second;
    return answer.first;
  }

  bool GiveBack(const std::string& counter, const std::vector<uint64_t>& values) override {
    bool none = false;
    return Direct<bool>([counter, values](TRecordStore& db, bool&) { return db.GiveBack(counter, values); }, none);
  }

  bool Spent(const std::string& recordId, const std::string& board,
             const std::vector<std::pair<std::string, uint64_t>>& taken) override {
    bool none = false;
    return Direct<bool>([recordId, board, taken](TRecordStore& db, bool&) { return db.Spent(recordId, board, taken); },
                        none);
  }

  bool Leases(std::vector<TLeaseRow>& rows) override {
    rows.clear();
    return Direct<std::vector<TLeaseRow>>([](TRecordStore& db, std::vector<TLeaseRow>& out) { return db.Leases(out); },
                                          rows);
  }

  void UseLeases(const std::vector<TCounter>& counters, const std::string& holder, uint32_t size) override {
    if (counters.empty()) return;
    {
      const std::lock_guard<std::mutex> one(Lock);
      if (!OpenSpool(true) || !Station) {
        Say("no numbers are leased ahead: the spool that would keep the lease cannot be used (" +
            (SpoolFailure.empty() ? LeaseFailure : SpoolFailure) + ")");
        return;
      }
    }
    Station->Start(counters, holder, size);
  }

  bool EndLeases() override {
    if (!Station || Station->End()) return true;
    const std::lock_guard<std::mutex> one(Lock);
    return Failed("the lease's numbers no board took are kept in the spool");
  }

  bool Flush(TSpoolCount& count, bool now = true) override {
    const std::lock_guard<std::mutex> one(Lock);
    if (now) RetryAt = 0;
    const bool sent = SendSpooled();
    count.Spool = Spool ? Spool->Path() : std::string();
    count.Sent = Sent;
    count.Left = Spool ? Spool->Count(Key) : 0;
    if (!sent) return Failed(LastFailure);
    // Records kept for another store are never sent here: a flush that
    // finds none for this one and some for others says whose they are.
    if (Spool && Sent == 0) {
      const std::string others = OthersKept();
      if (!others.empty()) return Failed(others);
    }
    return true;
  }

  // What the spool keeps for other stores, in words ("" for nothing).
  std::string OthersKept() {
    std::string others;
    uint64_t kept = 0;
    for (const auto& [target, records] : Spool->Targets()) {
      if (target == Key) continue;
      kept += records;
      others += (others.empty() ? "" : ", ") + target;
    }
    if (!kept) return std::string();
    return Format("the spool holds %llu record%s for %s, none for %s; name that store to send %s",
                  static_cast<unsigned long long>(kept), kept == 1 ? "" : "s", others.c_str(), Key.c_str(),
                  kept == 1 ? "it" : "them");
  }

 private:
  // call made on the database itself, now (the spool never stands in); its
  // answer in out.
  template <class TOut>
  bool Direct(std::function<bool(TRecordStore&, TOut&)> call, TOut& out) {
    const std::lock_guard<std::mutex> one(Lock);
    std::string reason;
    if (!Reach(reason)) return Failed(reason);
    auto answer = std::make_shared<TOut>(out);
    const bool done = OnDatabase([call, answer](TRecordStore& db) { return call(db, *answer); }, reason);
    if (Primary || done) out = *answer;  // an answer that came in time
    if (!done) return Failed(reason);
    Succeeded();
    return true;
  }

  // record with the numbers it took from the lease, to be given to it.
  TRecord WithTaken(const TRecord& record) {
    TRecord sent = record;
    if (Station && sent.Taken.empty()) sent.Taken = Station->TakenBy(record.Id);
    return sent;
  }

  // The lease's way to the database: call made on it now, within stop and
  // boundMs (the store's bound when 0).
  TStationLease::TCallEnd CallDatabase(const std::function<bool(TRecordStore&)>& call, std::string& why,
                                       const TStopRequest* stop, uint32_t boundMs) {
    const std::lock_guard<std::mutex> one(Lock);
    if (!Reach(why)) return TStationLease::ceAway;
    if (OnDatabase(call, why, nullptr, stop, boundMs ? boundMs : Options.CallBoundMs)) return TStationLease::ceDone;
    return Primary ? TStationLease::ceFailed : TStationLease::ceAway;
  }

  // call made on the database. A server's is bounded by CallBoundMs and the
  // stop: one not back in time (a server that accepted and stopped
  // answering) is left to end alone with the connection it holds, and the
  // server is taken as away. A SQLite file's is made here: its waits for
  // another writer are bounded and see the stop already.
  bool OnDatabase(const std::function<bool(TRecordStore&)>& call, std::string& why,
                  TFileLock::TOutcome* lock = nullptr) {
    return OnDatabase(call, why, lock, Options.Stop, Options.CallBoundMs);
  }
  bool OnDatabase(const std::function<bool(TRecordStore&)>& call, std::string& why, TFileLock::TOutcome* lock,
                  const TStopRequest* stop, uint32_t boundMs) {
    if (StoreKindOf(Target) != skOdbc) {
      if (call(*Primary)) return true;
      why = Primary->Failure();
      if (lock) *lock = Primary->LockOutcome();
      return false;
    }
    struct TAnswer {
      bool Done = false;
      std::string Why;
    };
    const auto answer = std::make_shared<TAnswer>();
    const std::shared_ptr<TRecordStore> db = Primary;
    const TBoundedCall ended = CallWithin(
        [answer, db, call] {
          answer->Done = call(*db);
          if (!answer->Done) answer->Why = db->Failure();
        },
        boundMs, stop);
    if (ended == bcReturned) {
      why = answer->Why;
      return answer->Done;
    }
    why = ended == bcStopped ? std::string("the server had not answered when the run was stopped")
                             : Format("the server did not answer within %.1f s", boundMs / 1000.0);
    Lose(why);
    return false;
  }

  // The spool opened when it is not yet: made when make, else only when
  // its file is there.
  bool OpenSpool(bool make) {
    if (Spool) return true;
    SpoolFailure.clear();
    std::string path = Options.Spool;
    if (path.empty()) path = UserDataFile("spool.db", SpoolFailure, make);
    if (path.empty()) return false;
    std::string ignored;
    if (!make && FilePresence(path, ignored) == fpAbsent) return false;
    auto spool = std::make_unique<TSpool>(path, Options);
    if (!spool->Open(SpoolFailure)) {
      SpoolFailure = path + ": " + SpoolFailure;
      return false;
    }
    // An older kelvo kept a store's records under its name as typed: those
    // typed as this target now are taken as this store's, as it took them.
    if (Target != Key && !spool->Adopt(ShownTarget(Target), Key, SpoolFailure)) {
      SpoolFailure = path + ": " + SpoolFailure;
      return false;
    }
    Spool = std::move(spool);
    // The lease's book beside the records; a station leases nothing
    // without it.
    auto book = std::make_unique<TLeaseBook>(Spool->Path(), Key, Options);
    if (!book->Open(LeaseFailure)) {
      LeaseFailure = Spool->Path() + ": " + LeaseFailure;
      return true;
    }
    Station = std::make_unique<TStationLease>(
        std::move(book),
        [this](const std::function<bool(TRecordStore&)>& call, std::string& why, const TStopRequest* stop,
               uint32_t boundMs) { return CallDatabase(call, why, stop, boundMs); },
        [this] {
          const std::lock_guard<std::mutex> one(Lock);
          SendSpooled();
        },
        [news = Options.LeaseNews, notice = Options.Notice](const TLeaseNews& n) {
          if (news) news(n);
          else if (notice) notice(n.Text);
        },
        TStationLease::TPlace{Key, Spool->Path()}, Options.Stop);
    return true;
  }

  // The database opened when it is not yet; a server not asked again too soon.
  bool Reach(std::string& reason, bool* unreachable = nullptr) {
    if (Primary) return true;
    if (RetryAt && static_cast<int32_t>(Clock().TickMs() - RetryAt) < 0) {
      reason = LastFailure;
      return false;
    }
    bool away = false;
    Primary = OpenDatabase(reason, away);
    if (unreachable) *unreachable = away;
    if (Primary) {
      RetryAt = 0;
      Away = false;
      return true;
    }
    Lose(reason);
    return false;
  }

  // The database opened; a server's connection bounded as its calls are (a
  // connection not made in time is a server away).
  std::shared_ptr<TRecordStore> OpenDatabase(std::string& reason, bool& away) {
    if (StoreKindOf(Target) != skOdbc) return OpenDatabaseStore(Target, Options, reason, &away);
    struct TOpened {
      std::shared_ptr<TRecordStore> Store;
      std::string Reason;
      bool Away = false;
    };
    const auto opened = std::make_shared<TOpened>();
    // What the connection takes of the options, its own: none of the
    // caller's objects (the stop, the clock, the notices) outlives the call.
    TStoreOptions own;
    own.Password = Options.Password;
    const TBoundedCall ended = CallWithin(
        [opened, target = Target, own] { opened->Store = OpenDatabaseStore(target, own, opened->Reason, &opened->Away); },
        Options.CallBoundMs, Options.Stop);
    if (ended == bcReturned) {
      reason = opened->Reason;
      away = opened->Away;
      return opened->Store;
    }
    away = true;
    reason = ended == bcStopped ? std::string("the server had not answered when the run was stopped")
                                : Format("the server did not answer within %.1f s", Options.CallBoundMs / 1000.0);
    return nullptr;
  }

  // A database that failed is let go, and asked again after a while.
  void Lose(const std::string& failure) {
    LastFailure = failure;
    Primary.reset();
    Away = true;
    RetryAt = Clock().TickMs() + RetryAfterMs;
    if (RetryAt == 0) RetryAt = 1;
  }

  // Spooled records sent in order, each forgotten by the spool once the
  // database has it.
  bool Send(const std::vector<std::pair<int64_t, TRecord>>& records) {
    for (const auto& [seq, record] : records) {
      std::string why;
      const TRecord one = WithTaken(record);
      if (!OnDatabase([one](TRecordStore& db) { return db.Write(one); }, why)) {
        Lose(why);
        return false;
      }
      if (Station && !one.Taken.empty()) {
        Station->Settled(one.Id);
        SettledNow += one.Taken.size();
      }
      std::string reason;
      if (!Spool->Remove(seq, reason)) {
        LastFailure = "the spool " + Spool->Path() + " cannot be written: " + reason;
        return false;
      }
      ++Sent;
      ++SentNow;
    }
    return true;
  }

  // What the spool holds for this database sent, oldest first; true when
  // nothing is left.
  bool SendSpooled() {
    if (!Spool) return Reach(LastFailure);
    for (;;) {
      std::vector<std::pair<int64_t, TRecord>> records;
      std::string reason;
      if (!Spool->Oldest(Key, SendBatch, records, reason)) {
        LastFailure = "the spool " + Spool->Path() + " cannot be read: " + reason;
        return false;
      }
      if (records.empty()) break;
      if (!Reach(LastFailure) || !Send(records)) return false;
    }
    // Records sent at once, none having waited for the database (said, or
    // left by an earlier run), are no news.
    if (SentNow && Spooling) SaySent();
    SentNow = SettledNow = 0;
    Spooling = false;
    return Reach(LastFailure);
  }

  // "3 records kept in spool.db have been sent to ..., and the 6 numbers
  // their boards took from the lease settled with them"
  void SaySent() const {
    const auto n = [](uint64_t count) { return static_cast<unsigned long long>(count); };
    std::string line = Format("%llu record%s kept in %s %s been sent to %s", n(SentNow), SentNow == 1 ? "" : "s",
                              Spool->Path().c_str(), SentNow == 1 ? "has" : "have", Key.c_str());
    if (SettledNow)
      line += Format(", and the %llu number%s %s took from the lease settled with them", n(SettledNow),
                     SettledNow == 1 ? "" : "s", SettledNow == 1 ? "its board" : "their boards");
    if (SettledNow && Options.LeaseNews) Options.LeaseNews({"settled", "", SettledNow, line});
    else Say(line);
  }

  TClock& Clock() const { return Options.Clock ? *Options.Clock : SystemClock(); }

  void Say(const std::string& line) const {
    if (Options.Notice) Options.Notice(line);
  }

  std::mutex Lock;
  std::string Target, Key;
  TStoreOptions Options;
  std::shared_ptr<TRecordStore> Primary;
  std::unique_ptr<TSpool> Spool;
  std::string SpoolFailure, LastFailure;
  uint32_t RetryAt = 0;
  uint64_t Sent = 0, SentNow = 0, SettledNow = 0;
  bool Spooling = false;
  std::atomic<bool> Away{false};  // the database did not answer lately
  std::string LeaseFailure;
  // Last: its refiller, which reaches the database through this store,
  // ends before anything else of the store does.
  std::unique_ptr<TStationLease> Station;
};

}  // namespace

std::unique_ptr<TRecordStore> OpenSpoolingStore(const std::string& target, const TStoreOptions& options,
                                                std::string& reason) {
  auto store = std::make_unique<TSpoolingStore>(target, options);
  if (!store->Open(reason)) return nullptr;
  return store;
}

}  // namespace kelvo
