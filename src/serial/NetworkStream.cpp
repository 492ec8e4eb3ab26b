// A connection's making, the same on every platform: the name looked up on a
// thread of its own (a resolver that never answers holds neither the time
// limit nor a stop), then each of its addresses tried in slices of time that
// look at the stop request, the time counted by the clock.
#include "serial/NetworkStream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/Clock.h"
#include "base/Text.h"

namespace kelvo {

namespace {

std::string Seconds(uint32_t ms) { return ms % 1000 == 0 ? Format("%u s", ms / 1000) : Format("%.1f s", ms / 1000.0); }

enum TLookupEnd : uint8_t { leFound, leFailed, leTimedOut, leStopped };

// What the resolver's thread and the wait for it share; the thread keeps it
// alive when the wait has given up.
struct TLookupShared {
  std::mutex Lock;
  std::condition_variable Ended;
  bool Done = false, Found = false;
  std::vector<TSocketAddress> Addresses;
  std::string Reason;
};

void ResolveInto(const std::shared_ptr<TLookupShared>& shared, const TLookup& lookup, const std::string& host,
                 uint16_t port) {
  std::vector<TSocketAddress> addresses;
  std::string why;
  bool ok = false;
  try {
    ok = lookup(host, port, false, addresses, why);
  } catch (...) {
    why = "the name lookup failed";
  }
  const std::lock_guard<std::mutex> hold(shared->Lock);
  shared->Done = true;
  shared->Found = ok;
  shared->Addresses = std::move(addresses);
  shared->Reason = std::move(why);
  shared->Ended.notify_all();
}

// The wait for the resolver's thread, in slices that see the stop and the
// time, each slice's work done outside the lock.
TLookupEnd AwaitLookup(TLookupShared& shared, uint32_t timeoutMs, const TStopRequest* stop,
                       const std::function<void()>& eachSlice, std::vector<TSocketAddress>& found,
                       std::string& reason) {
  TClock& clock = SystemClock();
  const uint32_t start = clock.TickMs();
  std::unique_lock<std::mutex> hold(shared.Lock);
  for (;;) {
    if (shared.Done) {
      found = std::move(shared.Addresses);
      reason = shared.Reason;
      return shared.Found ? leFound : leFailed;
    }
    if (StopRequested(stop)) return leStopped;
    const uint32_t waited = clock.TickMs() - start;
    if (waited >= timeoutMs) return leTimedOut;
    shared.Ended.wait_for(hold, std::chrono::milliseconds(std::min(ConnectSliceMs, timeoutMs - waited)));
    if (!eachSlice) continue;
    hold.unlock();
    eachSlice();
    hold.lock();
  }
}

// The addresses of host: at once for an address, else from the resolver on a
// thread that a stop or the time leaves behind (it ends when the resolver
// does, and touches nothing but what it shares with this wait).
TLookupEnd LookUp(const TLookup& lookup, const std::string& host, uint16_t port, uint32_t timeoutMs,
                  const TStopRequest* stop, const std::function<void()>& eachSlice,
                  std::vector<TSocketAddress>& found, std::string& reason) {
  if (lookup(host, port, true, found, reason)) return leFound;
  const auto shared = std::make_shared<TLookupShared>();
  try {
    std::thread([shared, lookup, host, port] { ResolveInto(shared, lookup, host, port); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the lookup here, as long as the resolver takes.
    return lookup(host, port, false, found, reason) ? leFound : leFailed;
  }
  return AwaitLookup(*shared, timeoutMs, stop, eachSlice, found, reason);
}

}  // namespace

bool TNetworkStream::Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, const TStopRequest* stop,
                             TPortError& error, const std::function<void()>& eachSlice) {
  Close();
  TClock& clock = SystemClock();
  const uint32_t start = clock.TickMs();
  std::vector<TSocketAddress> found;
  std::string reason;
  switch (LookUp(FLookup, host, port, timeoutMs, stop, eachSlice, found, reason)) {
    case leFound: break;
    case leFailed: error = {pfOther, reason}; return false;
    case leStopped: error = {pfOther, StoppedText}; return false;
    case leTimedOut:
      error = {pfOther, "the name " + host + " was not looked up within " + Seconds(timeoutMs)};
      return false;
  }
  TConnectEnd end = ceTimedOut;
  int last = 0;
  for (const TSocketAddress& address : found) {
    const uint32_t spent = clock.TickMs() - start;
    if (spent >= timeoutMs) break;
    end = ConnectTo(address, timeoutMs - spent, stop, eachSlice, last);
    if (end == ceConnected || end == ceStopped) break;
  }
  switch (end) {
    case ceConnected: return true;
    case ceStopped: error = {pfOther, StoppedText}; break;
    case ceTimedOut: error = {pfMissing, "no answer within " + Seconds(timeoutMs)}; break;
    case ceFailed: error = {NobodyThere(last) ? pfMissing : pfOther, ErrorText(last)}; break;
  }
  return false;
}

TNetworkStream::TConnectEnd TNetworkStream::ConnectTo(const TSocketAddress& address, uint32_t timeoutMs,
                                                      const TStopRequest* stop,
                                                      const std::function<void()>& eachSlice, int& error) {
  TClock& clock = SystemClock();
  const uint32_t start = clock.TickMs();
  TConnectStep step = BeginConnect(address, error);
  while (step == ctPending) {
    const uint32_t waited = clock.TickMs() - start;
    if (StopRequested(stop) || waited >= timeoutMs) {
      AbandonConnect();
      return StopRequested(stop) ? ceStopped : ceTimedOut;
    }
    step = AwaitConnect(std::min(ConnectSliceMs, timeoutMs - waited), error);
    if (step == ctPending && eachSlice) eachSlice();
  }
  return step == ctConnected ? ceConnected : ceFailed;
}

}  // namespace kelvo
