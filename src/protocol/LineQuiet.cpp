/*
 * Lets the line go quiet: Settle waits in slices ending when quietMs have passed since the last
 * arrival, and drains each arrival through TakeWaiting into the caller's buffer; CountReplies then
 * scans such bytes for frames whose checksum holds.
 */
#include "protocol/LineQuiet.h"

#include <algorithm>

#include "protocol/BlcFrame.h"

namespace kelvo {

namespace {
// What a settle keeps of a babbling line; the rest is read and dropped.
constexpr size_t SettleKeepBytes = 65536;
}  // namespace

uint32_t CountReplies(const TLineBytes& bytes) {
  uint32_t count = 0;
  size_t i = 0;
  // Moves one byte past a frame whose checksum fails and a whole frame past one that holds, so no
  // frame is counted twice.
  while (i + BlcFrameSize <= bytes.size()) {
    TBlcFrame frame{};
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(i),
              bytes.begin() + static_cast<std::ptrdiff_t>(i + BlcFrameSize), frame.Bytes);
    if (frame.IsCorrectCheckSum()) {
      ++count;
      i += BlcFrameSize;
    } else {
      ++i;
    }
  }
  return count;
}

TLineBytes TakeWaiting(TCOMSocket& port) {
  TLineBytes bytes;
  uint8_t chunk[256];
  while (port.BytesInQueue() > 0 && bytes.size() < SettleKeepBytes) {
    const uint32_t got = port.Read(chunk, sizeof chunk);
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // Bytes past the cap are dropped, not left to be read as a reply.
  if (port.BytesInQueue() > 0) port.PurgeInput();
  return bytes;
}

TSettle Settle(TCOMSocket& port, TTransferObserver& observer, const TStopRequest* stop, uint32_t quietMs,
               TLineBytes& arrived) {
  TClock& clock = port.Clock();
  const uint32_t start = clock.TickMs();
  // Measured from the start: with quietMs 100, the line is noisy after 2100 ms with no quiet
  // window.
  const uint32_t limitMs = quietMs + BlcNoisyLimitMs;
  uint32_t lastArrival = start;
  for (;;) {
    const uint32_t now = clock.TickMs();
    // A port that went away carries nothing more.
    if (now - lastArrival >= quietMs || port.Gone()) return stQuiet;
    if (now - start >= limitMs) return stNoisy;
    if (WaitForReply(port, observer, stop, 1, quietMs - (now - lastArrival))) {
      const TLineBytes bytes = TakeWaiting(port);
      if (arrived.size() < SettleKeepBytes) arrived.insert(arrived.end(), bytes.begin(), bytes.end());
      lastArrival = clock.TickMs();
    } else if (StopRequested(stop)) {
      return stStopped;
    }
  }
}

}  // namespace kelvo
