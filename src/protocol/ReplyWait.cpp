/*
 * Waits for count bytes in slices of at most 20 ms and lets the observer's messages run between
 * slices. The shorter overload takes its stop request from the observer.
 */
#include "protocol/ReplyWait.h"

namespace kelvo {

bool WaitForReply(TCOMSocket& port, TTransferObserver& observer, uint32_t count, uint32_t timeoutMs) {
  return WaitForReply(port, observer, observer.StopRequest(), count, timeoutMs);
}

bool WaitForReply(TCOMSocket& port, TTransferObserver& observer, const TStopRequest* stop, uint32_t count,
                  uint32_t timeoutMs) {
  TClock& clock = port.Clock();
  const uint32_t start = clock.TickMs();
  for (;;) {
    const uint32_t spent = clock.TickMs() - start;
    const uint32_t left = spent < timeoutMs ? timeoutMs - spent : 0;
    const uint32_t slice = left < BlcMessageIntervalMs ? left : BlcMessageIntervalMs;
    if (port.WaitForData(count, slice, nullptr, BlcReplyPollMs, stop)) return true;
    // A slice as long as what was left means the whole time-out has passed; a stop request or a
    // gone port also ends the wait.
    if (StopRequested(stop) || slice == left || port.Gone()) return false;
    observer.ProcessMessages();
  }
}

}  // namespace kelvo
