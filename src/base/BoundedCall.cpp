#include "base/BoundedCall.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelvo {

TBoundedCall CallWithin(std::function<void()> body, uint32_t ms, const TStopRequest* stop) {
  struct TState {
    std::mutex Lock;
    std::condition_variable Ended;
    bool Done = false;
  };
  const auto state = std::make_shared<TState>();
  std::thread thread;
  try {
    thread = std::thread([state, body = std::move(body)]() noexcept {
      try {
        body();
      } catch (...) {
        // The body says its own failures in what it writes.
      }
      const std::lock_guard<std::mutex> lock(state->Lock);
      state->Done = true;
      state->Ended.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the call is made here, unbounded, as it would
    // have been without one.
    try {
      body();
    } catch (...) {
    }
    return bcReturned;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(state->Lock);
  // In slices, so that a stop is seen within a tenth of a second.
  while (!state->Done && !StopRequested(stop) && std::chrono::steady_clock::now() < deadline)
    state->Ended.wait_for(lock, std::chrono::milliseconds(100));
  const bool done = state->Done;
  lock.unlock();
  if (done) {
    thread.join();
    return bcReturned;
  }
  thread.detach();
  return StopRequested(stop) ? bcStopped : bcTimedOut;
}

}  // namespace kelvo
