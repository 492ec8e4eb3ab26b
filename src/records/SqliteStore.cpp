// The SQLite store: one database file, one record a transaction, every value
// a bound parameter. The schema is the tool's: made on first use, its version
// kept in the database, and a database with tables of another program's is
// refused, never altered. Other writers (stations on this computer) are
// waited for with a bounded busy time, in slices that see the stop.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "base/FileAccess.h"
#include "base/Text.h"
#include "records/RecordSql.h"
#include "records/SqliteDatabase.h"
#include "records/Stores.h"

namespace kelvo {

namespace {

// 1: the records and their indexes; 2: the boards' index for the summary;
// 3: the numbers handed out; 4: each board's values in its record, and who
// holds a reservation; 5: the boards' index by station and port too; 6: the
// boards' tally, kept by a trigger; 7: how long a board waited for its
// values, and numbers leased ahead and given back.
constexpr int SchemaVersion = 7;

// The boards' tally and the trigger that keeps it with each record.
std::string TallySql() {
  std::string body;
  for (const std::string& statement : BoardTallyStatements()) body += statement + "; ";
  return BoardTallyTablesSql("INTEGER") + "CREATE TRIGGER IF NOT EXISTS records_tally AFTER INSERT ON records BEGIN " +
         body + "END;" + "CREATE TRIGGER IF NOT EXISTS boards_tally_new AFTER INSERT ON kelvo_boards BEGIN " +
         GroupTallyOnNewBoard + "; END;" + "CREATE TRIGGER IF NOT EXISTS boards_tally_changed AFTER UPDATE ON kelvo_boards BEGIN " +
         GroupTallyOnChangedBoard + "; END;";
}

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
         std::to_string(SchemaVersion) + ");" + BoardIndexSql() + CounterTablesSql("INTEGER") + TallySql();
}

class TSqliteStore : public TRecordStore {
 public:
  TSqliteStore(std::string path, const TStoreOptions& waits)
      : Path(std::move(path)), Waits(waits), Db(std::make_unique<TSqliteDatabase>(Path, waits)) {}

  bool Open(std::string& reason) {
    // The schema first: a database of another program's is refused before
    // anything of it (its journal mode) is changed.
    if (Waits.ReadOnly) return Db->Open(reason) && OursToRead(reason);
    if (!Db->Open(reason) || !Schema(reason) || !Db->Durable(reason)) return false;
    Known = FileIdentityOf(Path, Opened);
    return true;
  }

  // Read only: whether the records there are of this kelvo's schema; false
  // with the reason when not.
  bool OursToRead(std::string& reason) {
    int found = 0;
    if (!Db->Query("SELECT version FROM kelvo_schema", {}, reason,
                   [&found](sqlite3_stmt* row) { found = sqlite3_column_int(row, 0); })) {
      reason = "it holds no records of kelvo's (" + reason + ")";
      return false;
    }
    if (found == SchemaVersion) return true;
    reason = Format("its records are of schema %d, this kelvo reads %d: run 'kelvo records' on it once to bring it up "
                    "to date",
                    found, SchemaVersion);
    return false;
  }

  // The file the name names now is the one open: one deleted or replaced
  // under a running station (its handle would take records no one will
  // read) is let go and the name opened anew (made ready as on first use
  // when it is not there), said once; false with the reason when that fails.
  bool Current(std::string& reason) {
    TFileIdentity now;
    const bool there = FileIdentityOf(Path, now);
    if (!Known || (there && now == Opened)) return true;
    auto db = std::make_unique<TSqliteDatabase>(Path, Waits);
    std::swap(Db, db);
    db.reset();
    if (Waits.Notice)
      Waits.Notice(Path + (there ? " is no longer the database this kelvo opened (it was replaced)"
                                 : " was deleted while this kelvo had it open") +
                   "; the records go to the database now at that name" + (there ? "" : ", made anew") +
                   " (no numbers are handed out from it until kelvo starts again)");
    // Its counters begin where that file says (at their start, for a file
    // made anew; a backup's, for one put back): numbers boards already have.
    Renewed = true;
    if (!Open(reason)) {
      Known = false;
      Db = std::make_unique<TSqliteDatabase>(Path, Waits);
      reason = Path + " was deleted or replaced, and the database at that name cannot be used: " + reason;
      return false;
    }
    return true;
  }

  TFileLock::TOutcome WaitOutcome() const { return Db->WaitOutcome(); }

  bool Write(const TRecord& record) override {
    if (std::string reason; !Current(reason)) return Failed(reason);
    if (record.Settles.empty()) {
      std::string reason;
      if (!Insert(record, reason)) return Failed(reason, Db->WaitOutcome());
      Succeeded();
      return true;
    }
    // The record and its numbers' fate together, or neither: those it
    // took from a lease given to it first.
    return InTransaction([&](std::string& reason) {
      return Insert(record, reason) && Settled(record.Id, record.Board, record.Taken, record.Settles, reason);
    });
  }

  TReserve Lease(const TCounter& counter, const std::string& holder, uint32_t count,
                 std::vector<uint64_t>& values) override {
    values.clear();
    if (!Handing()) return rsFailed;
    TReserve leased = rsFailed;
    if (InTransaction([&](std::string& reason) {
          leased = LeaseIn(counter, holder, count, values, reason);
          return leased == rsReserved;
        }))
      return rsReserved;
    values.clear();
    return leased == rsExhausted ? rsExhausted : rsFailed;
  }

  bool GiveBack(const std::string& counter, const std::vector<uint64_t>& values) override {
    return InTransaction([&](std::string& reason) {
      for (const uint64_t value : values)
        if (!Db->Query(valuesql::GiveBack, {UtcNowText(), counter, std::to_string(value)}, reason, nullptr))
          return false;
      return true;
    });
  }

  bool Spent(const std::string& recordId, const std::string& board,
             const std::vector<std::pair<std::string, uint64_t>>& taken) override {
    return InTransaction([&](std::string& reason) { return Settled(recordId, board, taken, "void", reason); });
  }

  bool Leases(std::vector<TLeaseRow>& rows) override {
    rows.clear();
    std::string reason;
    const auto number = [](sqlite3_stmt* row, int column) { return static_cast<uint64_t>(sqlite3_column_int64(row, column)); };
    return Db->Query(valuesql::Leases, {}, reason,
                     [&](sqlite3_stmt* row) {
                       rows.push_back({TSqliteDatabase::Text(row, 0), TSqliteDatabase::Text(row, 1),
                                       TSqliteDatabase::Text(row, 5), number(row, 2), number(row, 3), number(row, 4)});
                     }) ||
           Failed(reason);
  }

  bool Read(const TRecordFilter& filter, std::vector<TRecord>& records) override {
    std::vector<std::string> values;
    const std::string sql =
        "SELECT " + RecordColumnList() + " FROM records WHERE 1" + RecordFilterSql(filter, values) +
        RecordOrderSql(filter, "rowid");
    std::string reason;
    const size_t before = records.size();
    if (!Db->Query(sql, values, reason,
                   [&records](sqlite3_stmt* row) { records.push_back(TSqliteDatabase::RowRecord(row, 0)); }))
      return Failed(reason);
    if (filter.Newest) std::reverse(records.begin() + static_cast<std::ptrdiff_t>(before), records.end());
    return true;
  }

  bool Summarize(const TRecordFilter& filter, const std::string& by, std::vector<TSummaryRow>& rows) override {
    if (AllRecords(filter)) return FromTally(by.empty() ? "all" : by, rows);
    std::vector<std::string> values;
    const std::string where = " FROM records WHERE 1" + RecordFilterSql(filter, values);
    std::string reason;
    TSummaryBuilder summary;
    if (!Db->Query(SummarySql(by, where, "rowid"), values, reason, [&summary](sqlite3_stmt* row) {
          summary.Add(TSqliteDatabase::Text(row, 0), TSqliteDatabase::Text(row, 1), TSqliteDatabase::Text(row, 2));
        }))
      return Failed(reason);
    rows = summary.Rows();
    return true;
  }

  TReserve Reserve(const TCounter& counter, const TClaim& claim, uint64_t& value) override {
    if (!Handing()) return rsFailed;
    TReserve reserved = rsFailed;
    if (InTransaction([&](std::string& reason) {
          reserved = ReserveIn(counter, claim, value, reason);
          return reserved == rsReserved;
        }))
      return rsReserved;
    return reserved == rsExhausted ? rsExhausted : rsFailed;
  }

  // Within a transaction: the numbers a record took from a lease given to
  // it, and all of its numbers settled as state.
  bool Settled(const std::string& recordId, const std::string& board,
               const std::vector<std::pair<std::string, uint64_t>>& taken, const std::string& state,
               std::string& reason) {
    for (const auto& [counter, value] : taken)
      if (!Db->Query(valuesql::TakeLeased, {recordId, board, UtcNowText(), counter, std::to_string(value)}, reason,
                     nullptr))
        return false;
    return Db->Query(valuesql::Settle, {state, recordId}, reason, nullptr);
  }

  // Whether numbers may be handed out from the file open now (false, with
  // the reason, when it is not the one this kelvo opened).
  bool Handing() {
    if (std::string reason; !Current(reason)) return Failed(reason);
    if (Renewed)
      return Failed("no numbers are handed out from " + Path +
                    ": it was deleted or replaced while this kelvo ran, and its counters would give numbers that "
                    "boards may have already; start kelvo again to hand them out from it");
    return true;
  }

  bool Recall(const TEarlier& board, const TClaim& claim, std::map<std::string, uint64_t>& numbers) override {
    numbers.clear();
    return InTransaction([&](std::string& reason) {
      std::string earlier;
      const auto take = [&earlier](sqlite3_stmt* row) { earlier = TSqliteDatabase::Text(row, 0); };
      if (!Db->Query(valuesql::RecordOfBoard, {board.Board}, reason, take)) return false;
      if (earlier.empty() && board.HasValue &&
          !Db->Query(valuesql::RecordOfValue, {board.Counter, std::to_string(board.Value)}, reason, take))
        return false;
      if (earlier.empty()) return true;
      std::string held;
      if (!Db->Query(valuesql::NumbersOf, {earlier}, reason, [&](sqlite3_stmt* row) {
            const std::string counter = TSqliteDatabase::Text(row, 0);
            const auto value = static_cast<uint64_t>(sqlite3_column_int64(row, 1));
            if (held.empty())
              held = valuesql::HeldNumbers(TSqliteDatabase::Text(row, 2), TSqliteDatabase::Text(row, 3));
            numbers[counter] = value;
          }))
        return false;
      if (!held.empty()) {
        numbers.clear();
        reason = held;
        return false;
      }
      return Db->Query(valuesql::ReserveAgain, {claim.RecordId, claim.Board, claim.Holder, UtcNowText(), earlier}, reason,
                      nullptr);
    });
  }

  bool Settle(const std::string& recordId, bool used) override {
    std::string reason;
    if (!Db->Query(valuesql::Settle, {used ? "used" : "void", recordId}, reason, nullptr))
      return Failed(reason, Db->WaitOutcome());
    Succeeded();
    return true;
  }

  bool VoidStale(const std::string& prefix, const std::function<bool(const std::string&)>& gone,
                 uint64_t& voided) override {
    voided = 0;
    return InTransaction([&](std::string& reason) {
      std::vector<std::pair<std::string, uint64_t>> holders;
      if (!Db->Query(valuesql::Holders, {prefix, prefix}, reason, [&holders](sqlite3_stmt* row) {
            holders.emplace_back(TSqliteDatabase::Text(row, 0), static_cast<uint64_t>(sqlite3_column_int64(row, 1)));
          }))
        return false;
      for (const auto& [holder, count] : holders) {
        if (!gone(holder)) continue;
        if (!Db->Query(valuesql::VoidHeld, {holder}, reason, nullptr)) return false;
        voided += count;
      }
      return true;
    });
  }

 private:
  // Within the reservation's transaction: the counter's next number (the
  // counter made when new), reserved, and the next after it.
  // body in one transaction that takes the write lock at once, committed
  // when it succeeds and rolled back when it does not.
  bool InTransaction(const std::function<bool(std::string&)>& body) {
    std::string reason, ignored;
    if (!Db->Exec("BEGIN IMMEDIATE", reason)) return Failed(reason, Db->WaitOutcome());
    if (body(reason) && Db->Exec("COMMIT", reason)) {
      Succeeded();
      return true;
    }
    Db->Exec("ROLLBACK", ignored);
    return Failed(reason, Db->WaitOutcome());
  }

  // The whole line's summary from the boards' tally: a row a board.
  bool FromTally(const std::string& kind, std::vector<TSummaryRow>& rows) {
    rows.clear();
    std::map<std::string, size_t> at;
    std::string reason;
    const auto number = [](sqlite3_stmt* row, int column) { return static_cast<uint64_t>(sqlite3_column_int64(row, column)); };
    if (!Db->Query(TallyBoardsSql, {kind}, reason,
                   [&](sqlite3_stmt* row) {
                     TSummaryRow r;
                     r.Group = TSqliteDatabase::Text(row, 0);
                     r.Boards = number(row, 1);
                     r.Attempts = number(row, 2);
                     r.FirstCompleted = number(row, 3);
                     r.LastCompleted = number(row, 4);
                     at[r.Group] = rows.size();
                     rows.push_back(std::move(r));
                   }) ||
        !Db->Query(TallyFailuresSql, {kind}, reason, [&](sqlite3_stmt* row) {
          const auto group = at.find(TSqliteDatabase::Text(row, 0));
          if (group != at.end()) rows[group->second].Failures[TSqliteDatabase::Text(row, 1)] += number(row, 2);
        }))
      return Failed(reason);
    Succeeded();
    return true;
  }

  bool Insert(const TRecord& record, std::string& reason) {
    // The id is the key: a record sent twice (a spool sent again) is stored once.
    TSqliteStatement statement = Db->Prepare(
        "INSERT OR IGNORE INTO records (" + RecordColumnList() + ") VALUES (" + RecordParameterMarks() + ")", reason);
    if (statement) TSqliteDatabase::BindRecord(statement.get(), 1, record);
    return statement && Db->Step(statement.get(), reason);
  }

  // Within a transaction: the lowest numbers of counter given back, at
  // most count, now state (the parameters' first) for what follows.
  bool TakeReturned(const std::string& counter, uint32_t count, const std::vector<std::string>& set,
                    std::vector<uint64_t>& values, std::string& reason) {
    const size_t before = values.size();
    if (!Db->Query("SELECT value FROM kelvo_values WHERE counter = ? AND state = 'returned' ORDER BY value LIMIT " +
                       std::to_string(count),
                   {counter}, reason,
                   [&values](sqlite3_stmt* row) { values.push_back(static_cast<uint64_t>(sqlite3_column_int64(row, 0))); }))
      return false;
    for (size_t i = before; i < values.size(); ++i) {
      std::vector<std::string> parameters = set;
      parameters.push_back(counter);
      parameters.push_back(std::to_string(values[i]));
      if (!Db->Query("UPDATE kelvo_values SET state = ?, record_id = ?, board = ?, time = ?, holder = ? "
                     "WHERE counter = ? AND value = ? AND state = 'returned'",
                     parameters, reason, nullptr))
        return false;
    }
    return true;
  }

  // Within the lease's transaction: numbers given back, then the counter's.
  TReserve LeaseIn(const TCounter& counter, const std::string& holder, uint32_t count, std::vector<uint64_t>& values,
                   std::string& reason) {
    const std::string now = UtcNowText();
    if (!TakeReturned(counter.Name, count, {"leased", "", "", now, holder}, values, reason)) return rsFailed;
    TClaim claim{"", "", holder};
    while (values.size() < count) {
      uint64_t value = 0;
      const TReserve next = ReserveIn(counter, claim, value, reason, "leased");
      if (next == rsFailed) return rsFailed;
      if (next == rsExhausted) break;
      values.push_back(value);
    }
    if (!values.empty()) return rsReserved;
    reason = Format("the counter %s has no numbers left (end %llu)", counter.Name.c_str(),
                    static_cast<unsigned long long>(counter.End));
    return rsExhausted;
  }

  TReserve ReserveIn(const TCounter& counter, const TClaim& claim, uint64_t& value, std::string& reason,
                     const char* state = "reserved") {
    if (std::string(state) == "reserved") {
      std::vector<uint64_t> returned;
      if (!TakeReturned(counter.Name, 1, {state, claim.RecordId, claim.Board, UtcNowText(), claim.Holder}, returned,
                        reason))
        return rsFailed;
      if (!returned.empty()) {
        value = returned[0];
        return rsReserved;
      }
    }
    bool known = false;
    int64_t next = 0;
    if (!Db->Query("SELECT next_value FROM kelvo_counters WHERE name = ?", {counter.Name}, reason,
                  [&](sqlite3_stmt* row) {
                    known = true;
                    next = sqlite3_column_int64(row, 0);
                  }))
      return rsFailed;
    value = known ? static_cast<uint64_t>(next) : counter.Start;
    if (value > counter.End) {
      reason = Format("the counter %s has no numbers left (end %llu)", counter.Name.c_str(),
                      static_cast<unsigned long long>(counter.End));
      Failed(reason);
      return rsExhausted;
    }
    TSqliteStatement reserve = Db->Prepare(valuesql::Reserve, reason);
    TSqliteStatement advance =
        Db->Prepare(known ? "UPDATE kelvo_counters SET next_value = ? WHERE name = ?"
                         : "INSERT INTO kelvo_counters (next_value, name, step, end_value) VALUES (?, ?, ?, ?)",
                   reason);
    if (!reserve || !advance) return rsFailed;
    TSqliteDatabase::Bind(reserve.get(), 1, counter.Name);
    sqlite3_bind_int64(reserve.get(), 2, static_cast<int64_t>(value));
    TSqliteDatabase::Bind(reserve.get(), 3, claim.RecordId);
    TSqliteDatabase::Bind(reserve.get(), 4, claim.Board);
    TSqliteDatabase::Bind(reserve.get(), 5, UtcNowText());
    TSqliteDatabase::Bind(reserve.get(), 6, claim.Holder);
    TSqliteDatabase::Bind(reserve.get(), 7, state);
    sqlite3_bind_int64(advance.get(), 1, static_cast<int64_t>(value + counter.Step));
    TSqliteDatabase::Bind(advance.get(), 2, counter.Name);
    if (!known) {
      sqlite3_bind_int64(advance.get(), 3, static_cast<int64_t>(counter.Step));
      sqlite3_bind_int64(advance.get(), 4, static_cast<int64_t>(counter.End));
    }
    return Db->Step(reserve.get(), reason) && Db->Step(advance.get(), reason) ? rsReserved : rsFailed;
  }

  // The tables made on first use; a database that has tables of another
  // program's, or a schema from a newer kelvo, is left as it is.
  bool Schema(std::string& reason) {
    if (!Db->Exec("BEGIN IMMEDIATE", reason)) return false;
    if (!MakeSchema(reason)) {
      std::string ignored;
      Db->Exec("ROLLBACK", ignored);
      return false;
    }
    return Db->Exec("COMMIT", reason);
  }

  bool MakeSchema(std::string& reason) {
    std::vector<std::string> names;
    if (!Db->Tables(names, reason)) return false;
    const bool ours = std::find(names.begin(), names.end(), "kelvo_schema") != names.end();
    if (names.empty()) return Db->Exec(SchemaSql(), reason);
    if (!ours) {
      reason = "it has tables kelvo did not make (" + names[0] + (names.size() > 1 ? ", ..." : "") +
               "); it is left as it is";
      return false;
    }
    int found = 0;
    if (!Db->Query("SELECT version FROM kelvo_schema", {}, reason,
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
    if (found == SchemaVersion) return true;
    std::string upgrade = "DROP INDEX IF EXISTS records_board_key;" + BoardIndexSql() + CounterTablesSql("INTEGER");
    if (found == 3) upgrade += "ALTER TABLE kelvo_values ADD COLUMN holder TEXT;";
    if (found < 4) upgrade += "ALTER TABLE records ADD COLUMN board_values TEXT;";
    if (found < 7) upgrade += "ALTER TABLE records ADD COLUMN values_wait_ms INTEGER NOT NULL DEFAULT 0;";
    // The tally of the records there are, then kept by the trigger.
    upgrade += TallySql();
    for (const std::string& statement : BoardTallyFromRecordsSql("rowid")) upgrade += statement + ";";
    return Db->Exec(upgrade + "UPDATE kelvo_schema SET version = " + std::to_string(SchemaVersion) + ";", reason);
  }

  std::string Path;
  TStoreOptions Waits;
  std::unique_ptr<TSqliteDatabase> Db;
  TFileIdentity Opened;  // the file that was opened under Path
  bool Known = false;
  bool Renewed = false;  // another file came under Path while this kelvo ran
};

}  // namespace

std::unique_ptr<TRecordStore> OpenSqliteStore(const std::string& path, const TStoreOptions& waits, std::string& reason,
                                              bool* held) {
  auto store = std::make_unique<TSqliteStore>(path, waits);
  if (held) *held = false;
  if (!store->Open(reason)) {
    if (held) *held = store->WaitOutcome() == TFileLock::loTimedOut;
    return nullptr;
  }
  return store;
}

}  // namespace kelvo
