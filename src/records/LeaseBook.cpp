/*
 * Keeps the station's leased numbers in the spool's "leased" table, one row per target, counter
 * and value, so one file can hold the leases of several targets. A row is free while record_id is
 * NULL: Take marks the lowest free one with a board's claim, Forget deletes a record's rows once
 * it is settled, and ForgetFree deletes free rows that were given back. Changes that touch several
 * rows, or read and then write, run in InTransaction, which rolls everything back on any failure.
 * The readers (Free, TakenBy, FreeNumbers, Orphans, Origins) drop the query's error and return
 * what they gathered, so a failed query looks like an empty book.
 */
#include "records/LeaseBook.h"

namespace kelvo {

namespace {

// holder: who may take the number now; origin: the holder the database
// leased it to (a kelvo that ended leaves its lease to the next); record_id
// and board: the board's record that took it (NULL while free); orphan: its
// record will never come.
constexpr const char* LeasedTable =
    "CREATE TABLE IF NOT EXISTS leased (target TEXT NOT NULL, counter TEXT NOT NULL, value INTEGER NOT NULL, "
    "holder TEXT NOT NULL, origin TEXT NOT NULL, record_id TEXT, board TEXT, orphan INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (target, counter, value));"
    "CREATE INDEX IF NOT EXISTS leased_record ON leased (record_id);";

// Read as SQLite's signed 64-bit integer and cast back to unsigned.
uint64_t Unsigned(sqlite3_stmt* row, int column) { return static_cast<uint64_t>(sqlite3_column_int64(row, column)); }

}  // namespace

// Both statements are idempotent, so a new spool file and one that already has the table open
// alike.
bool TLeaseBook::Open(std::string& reason) { return Db.Open(reason) && Db.Exec(LeasedTable, reason); }

// BEGIN IMMEDIATE takes SQLite's write lock at once, so another connection to the spool cannot
// take the same free number between Take's SELECT and its UPDATE.
bool TLeaseBook::InTransaction(const std::function<bool(std::string&)>& body, std::string& reason) {
  std::string ignored;
  if (!Db.Exec("BEGIN IMMEDIATE", reason)) return false;
  if (body(reason) && Db.Exec("COMMIT", reason)) return true;
  // The rollback's own error goes to its own string, so reason keeps the body's or COMMIT's
  // failure.
  Db.Exec("ROLLBACK", ignored);
  return false;
}

bool TLeaseBook::Add(const std::string& counter, const std::string& holder, const std::vector<uint64_t>& values,
                     std::string& reason) {
  return InTransaction(
      [&](std::string& why) {
        for (const uint64_t value : values)
          if (!Db.Query("INSERT OR IGNORE INTO leased (target, counter, value, holder, origin) VALUES (?, ?, ?, ?, ?)",
                        {Target, counter, std::to_string(value), holder, holder}, why, nullptr))
            return false;
        return true;
      },
      reason);
}

bool TLeaseBook::Take(const std::string& counter, const std::string& holder, const TRecordStore::TClaim& claim,
                      uint64_t& value, uint64_t& left, std::string& reason) {
  bool found = false;
  left = 0;
  // Cleared so the caller can tell "none free" (false, empty reason) from a failure (false, with a
  // reason).
  reason.clear();
  const bool done = InTransaction(
      [&](std::string& why) {
        const std::vector<std::string> whose{Target, counter, holder};
        if (!Db.Query("SELECT value FROM leased WHERE target = ? AND counter = ? AND holder = ? AND record_id IS NULL "
                      "ORDER BY value LIMIT 1",
                      whose, why, [&](sqlite3_stmt* row) {
                        value = Unsigned(row, 0);
                        found = true;
                      }))
          return false;
        // Nothing free is still a successful transaction: the empty commit leaves found false and
        // reason empty.
        if (!found) return true;
        // Free runs inside the transaction before the UPDATE, so it still counts the value just
        // chosen: 5 free gives left = 5 - 1 = 4.
        left = Free(counter, holder) - 1;
        // The row is found by key alone; the SELECT in the same immediate transaction already
        // proved it free and held by holder.
        return Db.Query("UPDATE leased SET record_id = ?, board = ? WHERE target = ? AND counter = ? AND value = ?",
                        {claim.RecordId, claim.Board, Target, counter, std::to_string(value)}, why, nullptr);
      },
      reason);
  return done && found;
}

uint64_t TLeaseBook::Free(const std::string& counter, const std::string& holder) {
  uint64_t count = 0;
  std::string ignored;
  Db.Query("SELECT COUNT(*) FROM leased WHERE target = ? AND counter = ? AND holder = ? AND record_id IS NULL",
           {Target, counter, holder}, ignored, [&count](sqlite3_stmt* row) { count = Unsigned(row, 0); });
  return count;
}

std::vector<std::pair<std::string, uint64_t>> TLeaseBook::TakenBy(const std::string& recordId) {
  std::vector<std::pair<std::string, uint64_t>> taken;
  std::string ignored;
  Db.Query("SELECT counter, value FROM leased WHERE target = ? AND record_id = ? ORDER BY counter", {Target, recordId},
           ignored,
           [&taken](sqlite3_stmt* row) { taken.emplace_back(TSqliteDatabase::Text(row, 0), Unsigned(row, 1)); });
  return taken;
}

// Deletes every row the record took, whoever holds them now.
bool TLeaseBook::Forget(const std::string& recordId, std::string& reason) {
  return Db.Query("DELETE FROM leased WHERE target = ? AND record_id = ?", {Target, recordId}, reason, nullptr);
}

std::map<std::string, std::vector<uint64_t>> TLeaseBook::FreeNumbers(const std::string& holder) {
  std::map<std::string, std::vector<uint64_t>> free;
  std::string ignored;
  Db.Query("SELECT counter, value FROM leased WHERE target = ? AND holder = ? AND record_id IS NULL "
           "ORDER BY counter, value",
           {Target, holder}, ignored,
           [&free](sqlite3_stmt* row) { free[TSqliteDatabase::Text(row, 0)].push_back(Unsigned(row, 1)); });
  return free;
}

bool TLeaseBook::ForgetFree(const std::string& counter, const std::vector<uint64_t>& values, std::string& reason) {
  return InTransaction(
      [&](std::string& why) {
        for (const uint64_t value : values)
          if (!Db.Query("DELETE FROM leased WHERE target = ? AND counter = ? AND value = ? AND record_id IS NULL",
                        {Target, counter, std::to_string(value)}, why, nullptr))
            return false;
        return true;
      },
      reason);
}

std::vector<TLeaseBook::TOrphan> TLeaseBook::Orphans() {
  std::vector<TOrphan> orphans;
  std::string ignored;
  Db.Query("SELECT record_id, board, counter, value FROM leased WHERE target = ? AND orphan = 1 ORDER BY record_id",
           {Target}, ignored, [&orphans](sqlite3_stmt* row) {
             const std::string id = TSqliteDatabase::Text(row, 0);
             // Rows come ordered by record_id, so one record's rows are adjacent: rows
             // (r1,a),(r1,b),(r2,a) make two orphans, r1 with two numbers.
             if (orphans.empty() || orphans.back().RecordId != id)
               orphans.push_back({id, TSqliteDatabase::Text(row, 1), {}});
             orphans.back().Taken.emplace_back(TSqliteDatabase::Text(row, 2), Unsigned(row, 3));
           });
  return orphans;
}

bool TLeaseBook::TakeOver(const std::string& holder, const std::function<bool(const std::string&)>& gone,
                          uint64_t& taken, std::string& reason) {
  taken = 0;
  return InTransaction(
      [&](std::string& why) {
        std::vector<std::pair<std::string, uint64_t>> holders;
        // Counts are taken before the updates, so taken includes both the free and the claimed
        // rows that move over.
        if (!Db.Query("SELECT holder, COUNT(*) FROM leased WHERE target = ? AND holder != ? GROUP BY holder",
                      {Target, holder}, why,
                      [&holders](sqlite3_stmt* row) { holders.emplace_back(TSqliteDatabase::Text(row, 0), Unsigned(row, 1)); }))
          return false;
        for (const auto& [ended, count] : holders) {
          if (!gone(ended)) continue;
          // A board it was programming has no record to come: its numbers
          // are spent. One whose record waits in the spool has them settled
          // with it.
          if (!Db.Query("UPDATE leased SET orphan = 1 WHERE target = ? AND holder = ? AND record_id IS NOT NULL AND "
                        "record_id NOT IN (SELECT record_id FROM spooled WHERE target = ?)",
                        {Target, ended, Target}, why, nullptr) ||
              !Db.Query("UPDATE leased SET holder = ? WHERE target = ? AND holder = ?", {holder, Target, ended}, why,
                        nullptr))
            return false;
          taken += count;
        }
        return true;
      },
      reason);
}

std::vector<std::string> TLeaseBook::Origins() {
  std::vector<std::string> origins;
  std::string ignored;
  Db.Query("SELECT DISTINCT origin FROM leased WHERE target = ?", {Target}, ignored,
           [&origins](sqlite3_stmt* row) { origins.push_back(TSqliteDatabase::Text(row, 0)); });
  return origins;
}

}  // namespace kelvo
