// The wait for a file lock, the same on every platform: the platform tries
// without blocking, and the wait looks at the stop request and the clock
// between tries, so that neither a stop nor the run's end waits on another
// program for ever.
#include <algorithm>

#include "base/Clock.h"
#include "base/FileAccess.h"
#include "base/Text.h"

namespace kelvo {

TFileLock::TFileLock(std::FILE* file, const TStopRequest* stop, uint32_t waitMs) : File(file) {
  TClock& clock = SystemClock();
  const uint32_t start = clock.TickMs();
  for (;;) {
    const int tried = TryLock();
    if (tried != 0) {
      FOutcome = tried > 0 ? loHeld : loFailed;
      return;
    }
    if (StopRequested(stop)) {
      FOutcome = loStopped;
      return;
    }
    const uint32_t waited = clock.TickMs() - start;
    if (waited >= waitMs) {
      FOutcome = loTimedOut;
      FFailure = "another program held its lock for " +
                 (waitMs % 1000 == 0 ? Format("%u s", waitMs / 1000) : Format("%.1f s", waitMs / 1000.0));
      return;
    }
    clock.SleepMs(std::min(FileLockSliceMs, waitMs - waited));
  }
}

TFileLock::~TFileLock() {
  if (FOutcome == loHeld) Unlock();
}

std::string TFileLock::Why() const {
  switch (FOutcome) {
    case loHeld: return std::string();
    case loTimedOut: return FFailure;
    case loStopped: return "stopped while another program held its lock";
    case loFailed: return FFailure.empty() ? std::string("it cannot be locked") : FFailure;
  }
  return std::string();
}

}  // namespace kelvo
