#pragma once
// A station's lease of numbers as its spool file keeps it: each number the
// database leased to a kelvo of this station, and which board's record took
// it. Every change is committed to the disk before it is acted on, so that a
// kelvo killed at any point, and started again while the database is still
// away, never gives one number to two boards: a number taken stays taken
// until the database has the record it went to.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "records/RecordStore.h"
#include "records/SqliteDatabase.h"

namespace kelvo {

class TLeaseBook {
 public:
  // The book of target's leases in the spool file at path (its own
  // connection: the spool's records are written beside it).
  TLeaseBook(const std::string& path, std::string target, const TStoreOptions& waits)
      : Target(std::move(target)), Db(path, waits) {}

  bool Open(std::string& reason);

  // Numbers the database leased to holder, kept.
  bool Add(const std::string& counter, const std::string& holder, const std::vector<uint64_t>& values,
           std::string& reason);
  // holder's lowest free number of counter taken for a board's record, in
  // one transaction; left: how many stay free. False with no reason when
  // the lease holds none.
  bool Take(const std::string& counter, const std::string& holder, const TRecordStore::TClaim& claim, uint64_t& value,
            uint64_t& left, std::string& reason);
  uint64_t Free(const std::string& counter, const std::string& holder);

  // The numbers a record took, to be given to it as the database gets it,
  // and forgotten once it has.
  std::vector<std::pair<std::string, uint64_t>> TakenBy(const std::string& recordId);
  bool Forget(const std::string& recordId, std::string& reason);

  // holder's numbers no board took, by counter; forgotten once given back.
  std::map<std::string, std::vector<uint64_t>> FreeNumbers(const std::string& holder);
  bool ForgetFree(const std::string& counter, const std::vector<uint64_t>& values, std::string& reason);

  // Numbers taken by boards whose record will never come (a kelvo killed
  // while its board was being programmed): each such record's id, board and
  // numbers, to be settled void.
  struct TOrphan {
    std::string RecordId, Board;
    std::vector<std::pair<std::string, uint64_t>> Taken;
  };
  std::vector<TOrphan> Orphans();

  // What ended kelvos of this station (gone() says which) had leased taken
  // over by holder: their free numbers are its lease now, and numbers
  // their boards took without a record in the spool are orphans. taken:
  // how many numbers came over.
  bool TakeOver(const std::string& holder, const std::function<bool(const std::string&)>& gone, uint64_t& taken,
                std::string& reason);
  // The holders the database names for the numbers in this book (its own,
  // and those of ended kelvos taken over): their leases are not stale.
  std::vector<std::string> Origins();

 private:
  bool InTransaction(const std::function<bool(std::string&)>& body, std::string& reason);

  std::string Target;
  TSqliteDatabase Db;
};

}  // namespace kelvo
