/*
 * Serves counters' numbers to boards from the spool's lease book and keeps that book stocked from
 * the database through Call. Start records the counters, holder and size, takes over what ended
 * kelvos of this station left, and starts the refiller thread. Take serves a board, filling the
 * lease itself when it is empty and waking the refiller once half or fewer are left. Each refiller
 * round runs Send, settles orphans and tops up low counters, and End stops the thread, settles and
 * gives the free numbers back. BookLock guards every book call, FillLock lets one fill run at a
 * time, and WakeLock guards Quit and Kick for the thread's wait.
 */
#include "records/Leases.h"

#include <chrono>
#include <memory>

#include "base/Process.h"
#include "base/Text.h"

namespace kelvo {

namespace {

// A lease's refill that failed (the database away) is tried again after this.
constexpr auto RefillAgain = std::chrono::seconds(3);
// How long the end of a run waits for the database to take back its lease.
constexpr uint32_t GiveBackBoundMs = 3000;

// "1 number", "3 numbers".
std::string Numbers(uint64_t n) { return Format("%llu number%s", static_cast<unsigned long long>(n), n == 1 ? "" : "s"); }

}  // namespace

TStationLease::TStationLease(std::unique_ptr<TLeaseBook> book, TCall call, std::function<void()> send,
                             std::function<void(const TLeaseNews&)> tell, TPlace place, const TStopRequest* stop)
    : Book(std::move(book)),
      Call(std::move(call)),
      Send(std::move(send)),
      News(std::move(tell)),
      Place(std::move(place)),
      Stop(stop) {}

// Quit is set under WakeLock so the wait's predicate sees it; Quitting stops calls in a round
// already running, and the join comes before members are destroyed, since the thread uses them.
TStationLease::~TStationLease() {
  {
    const std::lock_guard<std::mutex> wake(WakeLock);
    Quit = true;
  }
  Quitting.Request();
  Wake.notify_all();
  if (Refiller.joinable()) Refiller.join();
}

void TStationLease::Start(const std::vector<TRecordStore::TCounter>& counters, const std::string& holder,
                          uint32_t size) {
  Holder = holder;
  Size = size;
  for (const TRecordStore::TCounter& counter : counters) Counters[counter.Name] = counter;
  // The holder up to and including its last '/': "st/42" gives "st/"; with no '/', npos + 1 is 0
  // and the prefix is empty.
  const std::string prefix = holder.substr(0, holder.rfind('/') + 1);
  uint64_t taken = 0;
  std::string reason;
  bool done = false;
  {
    const std::lock_guard<std::mutex> one(BookLock);
    done = Book->TakeOver(holder, [&prefix](const std::string& h) { return HolderEnded(prefix, h); }, taken, reason);
  }
  if (!done)
    Tell("failed", "", 0, "cannot take over the lease an ended kelvo left in " + Place.Spool + ": " + reason);
  else if (taken > 0)
    Tell("taken_over", "", taken, Numbers(taken) + " leased by a kelvo on this station that ended " + (taken == 1 ? "is" : "are") +
        " this one's now (kept in " + Place.Spool + ")");
  // Makes the thread's first round run at once rather than after RefillAgain.
  Kick = true;
  if (!Refiller.joinable()) Refiller = std::thread(&TStationLease::Refill, this);
}

std::vector<std::string> TStationLease::Origins() {
  const std::lock_guard<std::mutex> one(BookLock);
  return Book->Origins();
}

// Size 0 turns leasing off for every counter.
bool TStationLease::Leasing(const std::string& counter) const { return Size > 0 && Counters.count(counter) > 0; }

TRecordStore::TReserve TStationLease::Take(const TRecordStore::TCounter& counter, const TRecordStore::TClaim& claim,
                                           bool away, uint64_t& value, std::string& reason) {
  uint64_t left = 0;
  const TRecordStore::TReserve taken = TakeOrFill(counter, claim, value, left, reason);
  if (taken != TRecordStore::rsReserved) return taken;
  // Half or fewer left wakes the refiller: with Size 10, 5 left kicks it (10 <= 10) and 6 does not
  // (12 > 10).
  if (left * 2 <= Size) {
    const std::lock_guard<std::mutex> wake(WakeLock);
    Kick = true;
    Wake.notify_all();
  }
  const std::lock_guard<std::mutex> one(BookLock);
  // "away" is told once per counter until a take made with the database answering clears it.
  if (!away) SaidAway.erase(counter.Name);
  else if (SaidAway.insert(counter.Name).second)
    Tell("away", counter.Name, left, Place.Target + " does not answer: the boards take their numbers of " + counter.Name +
        " from this station's lease (" + std::to_string(left) + " left)");
  return TRecordStore::rsReserved;
}

TRecordStore::TReserve TStationLease::TakeOrFill(const TRecordStore::TCounter& counter,
                                                 const TRecordStore::TClaim& claim, uint64_t& value, uint64_t& left,
                                                 std::string& reason) {
  const auto take = [&] {
    const std::lock_guard<std::mutex> one(BookLock);
    return Book->Take(counter.Name, Holder, claim, value, left, reason);
  };
  bool got = take();
  // An empty reason means the lease is empty, not that the book failed. The second try waits on
  // FillLock, so a refill already running ends first and its numbers are taken; only when there
  // are still none does this board fill the lease itself.
  if (!got && reason.empty()) {
    // The lease is used up: one taken now, the board waiting for it (one
    // the refiller is taking is waited for, and taken from).
    const std::lock_guard<std::mutex> fill(FillLock);
    got = take();
    if (!got && reason.empty()) {
      const TRecordStore::TReserve filled = Fill(counter, Stop, reason);
      if (filled == TRecordStore::rsFailed)
        reason = "the lease of " + counter.Name + " is used up, and " + Place.Target + " gives no more: " + reason;
      // rsExhausted goes up unchanged, and rsFailed goes up with the reason above.
      if (filled != TRecordStore::rsReserved) return filled;
      got = take();
    }
  }
  if (got) return TRecordStore::rsReserved;
  if (!reason.empty()) reason = "the lease in " + Place.Spool + " cannot be written: " + reason;
  return TRecordStore::rsFailed;
}

TRecordStore::TReserve TStationLease::Fill(const TRecordStore::TCounter& counter, const TStopRequest* stop,
                                           std::string& reason) {
  uint64_t free = 0;
  {
    const std::lock_guard<std::mutex> one(BookLock);
    free = Book->Free(counter.Name, Holder);
  }
  // Already full counts as reserved. Otherwise it asks for the gap: Size 20 with 7 free asks for
  // 13.
  if (free >= Size) return TRecordStore::rsReserved;
  const auto want = static_cast<uint32_t>(Size - free);
  struct TAnswer {
    TRecordStore::TReserve Leased = TRecordStore::rsFailed;
    std::vector<uint64_t> Values;
  };
  // The callback captures copies and a shared answer rather than references into this frame.
  const auto answer = std::make_shared<TAnswer>();
  const std::string holder = Holder;
  const TCallEnd end = Call(
      [counter, holder, want, answer](TRecordStore& db) {
        answer->Leased = db.Lease(counter, holder, want, answer->Values);
        return answer->Leased == TRecordStore::rsReserved;
      },
      reason, stop, 0);
  // Only a call that failed because the database said the counter is exhausted gives rsExhausted;
  // any other end gives rsFailed.
  if (end != ceDone) return end == ceFailed && answer->Leased == TRecordStore::rsExhausted ? TRecordStore::rsExhausted
                                                                                            : TRecordStore::rsFailed;
  bool kept = false;
  {
    const std::lock_guard<std::mutex> one(BookLock);
    kept = Book->Add(counter.Name, Holder, answer->Values, reason);
  }
  // The numbers are leased in the database but are not in the book, so no board can take them.
  if (!kept) {
    reason = Numbers(answer->Values.size()) + " leased from " + Place.Target + " cannot be kept in " + Place.Spool +
             ", and are spent: " + reason;
    Tell("failed", counter.Name, answer->Values.size(), reason);
    return TRecordStore::rsFailed;
  }
  // Both callers hold FillLock here, which serialises Filled; the first fill of a counter in this
  // run says "leased", later ones "refilled".
  const bool first = Filled.insert(counter.Name).second;
  Tell(first ? "leased" : "refilled", counter.Name, answer->Values.size(),
       first ? "leased " + Numbers(answer->Values.size()) + " of " + counter.Name + " from " + Place.Target
            : "the lease of " + counter.Name + " refilled from " + Place.Target + ": " +
                  Numbers(answer->Values.size()));
  return TRecordStore::rsReserved;
}

void TStationLease::Refill() {
  std::unique_lock<std::mutex> wake(WakeLock);
  while (!Quit) {
    // The round also runs on the RefillAgain timeout, so failed refills are retried every 3
    // seconds; WakeLock is released during the round so Take can set Kick.
    Wake.wait_for(wake, RefillAgain, [this] { return Quit || Kick; });
    if (Quit) break;
    Kick = false;
    wake.unlock();
    RefillRound();
    wake.lock();
  }
}

void TStationLease::RefillRound() {
  if (Send) Send();
  SettleOrphans(&Quitting);
  // With leasing off, each round gives back whatever free numbers the book holds, such as
  // taken-over ones, with no time bound.
  if (Size == 0) {
    GiveBack(&Quitting, 0);
    return;
  }
  for (const auto& [name, counter] : Counters) {
    if (Quitting.Requested()) return;
    uint64_t free = 0;
    {
      const std::lock_guard<std::mutex> one(BookLock);
      free = Book->Free(name, Holder);
    }
    // Only counters at or below half are topped up: with Size 10, 6 free is skipped and 5 free is
    // filled back to 10.
    if (free * 2 > Size) continue;
    // Holding FillLock makes a board that finds the lease empty wait for this fill and then take
    // from it.
    const std::lock_guard<std::mutex> fill(FillLock);
    std::string reason;
    // One that fails (the database away, the counter at its end) is tried
    // again on the next round; a board that finds the lease empty says why.
    Fill(counter, &Quitting, reason);
  }
}

void TStationLease::SettleOrphans(const TStopRequest* stop) {
  std::vector<TLeaseBook::TOrphan> orphans;
  {
    const std::lock_guard<std::mutex> one(BookLock);
    orphans = Book->Orphans();
  }
  uint64_t voided = 0;
  for (const TLeaseBook::TOrphan& orphan : orphans) {
    std::string why;
    // Orphans go in record order, and the first one the database does not take stops the loop, so
    // the rest stay for a later round; with no stop (from End) each call is bounded by
    // GiveBackBoundMs.
    if (Call([orphan](TRecordStore& db) { return db.Spent(orphan.RecordId, orphan.Board, orphan.Taken); }, why, stop,
             stop ? 0 : GiveBackBoundMs) != ceDone)
      break;
    Settled(orphan.RecordId);
    voided += orphan.Taken.size();
  }
  if (voided > 0)
    Tell("voided", "", voided, Numbers(voided) + " of the lease taken by boards whose kelvo ended before their result " +
        (voided == 1 ? "is" : "are") + " void now");
}

bool TStationLease::GiveBack(const TStopRequest* stop, uint32_t boundMs) {
  std::map<std::string, std::vector<uint64_t>> free;
  {
    const std::lock_guard<std::mutex> one(BookLock);
    free = Book->FreeNumbers(Holder);
  }
  uint64_t given = 0, kept = 0;
  std::string why;
  for (const auto& [counter, values] : free) {
    const std::string name = counter;
    const std::vector<uint64_t> numbers = values;
    // A counter whose call fails counts as kept and stays in the book for TakeOver; why holds the
    // last failure.
    if (Call([name, numbers](TRecordStore& db) { return db.GiveBack(name, numbers); }, why, stop, boundMs) != ceDone) {
      kept += values.size();
      continue;
    }
    std::string reason;
    const std::lock_guard<std::mutex> one(BookLock);
    if (Book->ForgetFree(counter, values, reason)) given += values.size();
  }
  if (given > 0) Tell("given_back", "", given, Numbers(given) + " of the lease that no board took given back to " + Place.Target);
  if (kept == 0) return true;
  Tell("kept", "", kept, Numbers(kept) + " of the lease that no board took " + (kept == 1 ? "is" : "are") + " kept in " + Place.Spool +
      ": " + Place.Target + " did not take them back (" + why +
      "); the next kelvo started on this station takes them over");
  return false;
}

bool TStationLease::End() {
  {
    const std::lock_guard<std::mutex> wake(WakeLock);
    Quit = true;
  }
  Quitting.Request();
  Wake.notify_all();
  // The thread is joined first so no round runs beside the final settling and give-back, which run
  // on the calling thread.
  if (Refiller.joinable()) Refiller.join();
  SettleOrphans(nullptr);
  return GiveBack(nullptr, GiveBackBoundMs);
}

std::vector<std::pair<std::string, uint64_t>> TStationLease::TakenBy(const std::string& recordId) {
  const std::lock_guard<std::mutex> one(BookLock);
  return Book->TakenBy(recordId);
}

void TStationLease::Settled(const std::string& recordId) {
  std::string ignored;
  const std::lock_guard<std::mutex> one(BookLock);
  // A failed delete is ignored and leaves the rows in the book.
  Book->Forget(recordId, ignored);
}

}  // namespace kelvo
