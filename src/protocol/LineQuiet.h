#pragma once
// Letting the line go quiet: what the handshake and the page transfer do
// before they trust that no reply is still on its way.
#include <cstdint>
#include <vector>

#include "base/StopRequest.h"
#include "protocol/ReplyWait.h"
#include "serial/COMSocket.h"

namespace kelvo {

// How long a line may carry bytes without a quiet window before the
// exchange gives up on it: another device talking, or a wrong speed.
constexpr uint32_t BlcNoisyLimitMs = 2000;
// How long the line must be quiet before a run's first request: a device
// still answering an earlier run has its say first.
constexpr uint32_t BlcListenMs = 100;

// A reply that is, byte for byte, the frame just sent.
constexpr const char* EchoLine =
    "   The line echoes what is sent: an adapter without echo suppression, or a loopback plug.";
constexpr const char* NoisyLine = "   The line does not go quiet: another device may be talking, or the speed is wrong.";

enum TSettle : uint8_t { stQuiet, stNoisy, stStopped };

using TLineBytes = std::vector<uint8_t>;

// Takes what arrives until the line has been quiet for quietMs; a line that
// has not gone quiet BlcNoisyLimitMs after that is noisy. A stop request
// (when one is given) ends it at once; arrived keeps what came (up to 64 KiB).
TSettle Settle(TCOMSocket& port, TTransferObserver& observer, const TStopRequest* stop, uint32_t quietMs,
               TLineBytes& arrived);

// Reads what is waiting; a flood beyond 64 KiB is purged.
TLineBytes TakeWaiting(TCOMSocket& port);

// Complete reply frames among bytes that came off the line: a start byte and
// a checksum that holds, counted without overlap; stray bytes are skipped.
uint32_t CountReplies(const TLineBytes& bytes);

}  // namespace kelvo
