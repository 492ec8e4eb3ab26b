#pragma once
// One stop request for a run. Whoever runs an operation (the window's close
// button, the command's signal handlers) sets it; the waits and the transfer
// look at it, so that a run ends through its closing steps instead of being
// cut off. Setting it is safe from a signal handler.
#include <atomic>

namespace kelvo {

class TStopRequest {
 public:
  void Request() { FRequested.store(true, std::memory_order_relaxed); }
  void Reset() { FRequested.store(false, std::memory_order_relaxed); }
  bool Requested() const { return FRequested.load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the request");
  std::atomic<bool> FRequested{false};
};

// True when a request is given and has been made.
inline bool StopRequested(const TStopRequest* stop) { return stop != nullptr && stop->Requested(); }

}  // namespace kelvo
