#pragma once
// Waiting for bytes from the device while the window stays alive: the one
// wait below the page transfer and the quiet-line code.
#include <cstdint>

#include "base/StopRequest.h"
#include "protocol/TransferObserver.h"
#include "serial/COMSocket.h"

namespace kelvo {

// How often the port's queue is looked at where the platform cannot wake on arrival.
constexpr uint32_t BlcReplyPollMs = 10;
// How often pending window messages run during a wait, so that the window
// repaints and sees a close or Esc while a reply is awaited.
constexpr uint32_t BlcMessageIntervalMs = 20;

// WaitForData on port, letting the observer's messages run every 20 ms:
// true once count bytes are waiting, false when timeoutMs pass first or the
// stop request is made (the observer's, or the one given).
bool WaitForReply(TCOMSocket& port, TTransferObserver& observer, uint32_t count, uint32_t timeoutMs);
bool WaitForReply(TCOMSocket& port, TTransferObserver& observer, const TStopRequest* stop, uint32_t count,
                  uint32_t timeoutMs);

}  // namespace kelvo
