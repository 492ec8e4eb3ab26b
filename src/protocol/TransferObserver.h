#pragma once
// What the engine and the waits borrow from whoever runs them: the log, the
// progress, the window's pending messages and the stop request. One stream
// serves every front end: the window derives its bar from it, the command its
// progress line and counts.
#include <cstdint>
#include <string>

#include "base/StopRequest.h"
#include "base/TargetMemory.h"

namespace kelvo {

class TTransferObserver {
 public:
  virtual ~TTransferObserver() = default;
  // One line of the message log.
  virtual void Log(const std::string& line) = 0;
  // Lets pending window messages run, once; nothing to do without a window.
  virtual void ProcessMessages() {}
  // The run's stop request, looked at before every page attempt and during
  // every wait; none by default.
  virtual const TStopRequest* StopRequest() { return nullptr; }
  // A transfer of pageCount pages of pageSize bytes begins.
  virtual void TransferStarted(TTargetMemory /*target*/, uint32_t /*pageSize*/, uint32_t /*pageCount*/) {}
  // An attempt at page index (0-based) is about to go.
  virtual void PageStarting(uint32_t /*index*/) {}
  // An attempt at page index ended: acknowledged, or failed and to be
  // repeated or given up (for counts of pages sent and of retries).
  virtual void PageAttempted(uint32_t /*index*/, bool /*acknowledged*/) {}
};

// Takes nothing in: for runs whose lines nobody reads (benchmarks, the
// fuzzer, a station's probe for a board).
class TQuietObserver : public TTransferObserver {
 public:
  explicit TQuietObserver(const TStopRequest* stop = nullptr) : Stop(stop) {}
  void Log(const std::string&) override {}
  const TStopRequest* StopRequest() override { return Stop; }

 private:
  const TStopRequest* Stop;
};

}  // namespace kelvo
