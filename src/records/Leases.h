#pragma once
// A station's lease: numbers of each counter its boards use, reserved ahead
// in blocks by the database and kept in the spool's lease book, so that a
// board takes its numbers without waiting for the database (and while it is
// away). The lease is refilled on a thread of its own when it falls to
// half; what no board took is given back on a clean stop, and an ended
// kelvo's lease is taken over by the next one started on this station.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records/LeaseBook.h"
#include "records/RecordStore.h"

namespace kelvo {

class TStationLease {
 public:
  // call made on the database within the stop and the bound given (0: the
  // store's): ceDone, ceFailed (its failure in why) or ceAway (the database
  // not reached, or not back in time: what call captures it owns then, and
  // it ends alone).
  enum TCallEnd : uint8_t { ceDone, ceFailed, ceAway };
  using TCall = std::function<TCallEnd(const std::function<bool(TRecordStore&)>& call, std::string& why,
                                       const TStopRequest* stop, uint32_t boundMs)>;
  struct TPlace {
    std::string Target;  // the database as it may be shown
    std::string Spool;   // the spool file's path
  };
  // send: what the spool keeps sent, when the database answers (each
  // refill's round, so that records and the numbers their boards took are
  // settled soon after an outage, not at the next board's end).
  TStationLease(std::unique_ptr<TLeaseBook> book, TCall call, std::function<void()> send,
                std::function<void(const TLeaseNews&)> tell, TPlace place, const TStopRequest* stop);
  TStationLease(const TStationLease&) = delete;
  TStationLease& operator=(const TStationLease&) = delete;
  ~TStationLease();

  // Leasing size numbers of each counter for holder (none with size 0),
  // what ended kelvos of this station left taken over, the refiller
  // started; origins: the holders whose numbers this book keeps.
  void Start(const std::vector<TRecordStore::TCounter>& counters, const std::string& holder, uint32_t size);
  std::vector<std::string> Origins();
  bool Leasing(const std::string& counter) const;

  // A number of counter from the lease for claim's board; when the lease
  // is empty, a lease taken now (the board waits for the database then).
  // away: the database did not answer lately (said once an outage).
  TRecordStore::TReserve Take(const TRecordStore::TCounter& counter, const TRecordStore::TClaim& claim, bool away,
                              uint64_t& value, std::string& reason);

  // The numbers a record took, as the database gets it; forgotten once it has.
  std::vector<std::pair<std::string, uint64_t>> TakenBy(const std::string& recordId);
  void Settled(const std::string& recordId);

  // The refiller stopped, and the numbers no board took given back; false
  // when some stay in the spool (the database away).
  bool End();

 private:
  // The lowest free number of counter taken, the lease filled first when
  // it is empty; left: how many stay free.
  TRecordStore::TReserve TakeOrFill(const TRecordStore::TCounter& counter, const TRecordStore::TClaim& claim,
                                    uint64_t& value, uint64_t& left, std::string& reason);
  void Refill();
  void RefillRound();
  // counter's lease filled up to Size; false with the reason.
  TRecordStore::TReserve Fill(const TRecordStore::TCounter& counter, const TStopRequest* stop, std::string& reason);
  // Orphans settled void while the database answers (within stop; or,
  // without one, a short bound).
  void SettleOrphans(const TStopRequest* stop);
  bool GiveBack(const TStopRequest* stop, uint32_t boundMs);
  void Tell(const char* kind, const std::string& counter, uint64_t numbers, const std::string& line) const {
    if (News) News({kind, counter, numbers, line});
  }

  std::unique_ptr<TLeaseBook> Book;
  TCall Call;
  std::function<void()> Send;
  std::function<void(const TLeaseNews&)> News;
  TPlace Place;
  const TStopRequest* Stop;
  std::map<std::string, TRecordStore::TCounter> Counters;
  std::string Holder;
  uint32_t Size = 0;
  std::mutex BookLock;  // one call at a time on the book's connection
  std::mutex FillLock;  // one lease taken at a time
  std::set<std::string> Filled;  // counters leased once already (the next is a refill)
  std::set<std::string> SaidAway;  // counters said to be used while the database is away
  std::thread Refiller;
  std::mutex WakeLock;
  std::condition_variable Wake;
  bool Quit = false, Kick = false;
  TStopRequest Quitting;  // ends a refill's wait for the database at the end
};

}  // namespace kelvo
