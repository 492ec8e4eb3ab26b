#pragma once
// SendPages: a byte buffer into one of the device's memories, page by page,
// each page a command frame plus its bytes, answered by a reply frame, with
// up to 300 attempts a page.
#include <cstdint>
#include <string>

#include "base/ByteBuffer.h"
#include "base/StopRequest.h"
#include "serial/COMSocket.h"

namespace kelvo {

enum TTargetMemory : uint8_t {
  tmFlash = 0,
  tmEeprom = 1,
  tmFlashRbf = 2,
};

// How an exchange with the boot loader ended.
enum TTransferResult : uint8_t {
  trCompleted,  // every page acknowledged (or, for the handshake, the version read)
  trFailed,     // it did not happen; the log says why
  trStopped,    // a stop request ended it
};

constexpr uint32_t BlcMaxPageAttempts = 300;
constexpr uint32_t BlcReplyTimeoutMs = 3000;
constexpr uint32_t BlcReplyPollMs = 10;
// The largest page any memory of the device has room for; a file header
// asking for more is refused before memory is reserved for it.
constexpr uint32_t BlcMaxPageSize = 65536;
// Page numbers travel in 16 bits: a transfer may use 0 to 65535.
constexpr uint32_t BlcPageNumberCount = 65536;
// After the page wire time, how long a reply still owed by the device may
// take to come (its processing, a USB adapter's latency timer of 16 ms).
constexpr uint32_t BlcSettleMarginMs = 30;

// What the engine borrows from its caller besides the port.
class TTransferObserver {
 public:
  virtual ~TTransferObserver() = default;
  // One line of the message log.
  virtual void Log(const std::string& line) = 0;
  virtual void SetProgressMax(int32_t max) = 0;
  virtual void SetProgressPosition(int32_t position) = 0;
  // Lets pending window messages run, once.
  virtual void ProcessMessages() = 0;
  // The run's stop request, looked at before every page attempt and during
  // every wait; none by default.
  virtual const TStopRequest* StopRequest() { return nullptr; }
  // A transfer of pageCount pages of pageSize bytes begins (for progress
  // displays that show bytes and time; the window does not need it).
  virtual void TransferStarted(TTargetMemory /*target*/, uint32_t /*pageSize*/, uint32_t /*pageCount*/) {}
  // An attempt at page index (0-based) ended: acknowledged, or failed and to
  // be repeated or given up (for counts of pages sent and of retries).
  virtual void PageAttempted(uint32_t /*index*/, bool /*acknowledged*/) {}
};

// Whether bytes can go out in pages of pageSize numbered from firstPage.
enum TPageGeometry : uint8_t {
  pgFits,            // (nothing to send always fits)
  pgBadPageSize,     // a page size of 0 or above 65,536
  pgPastPageNumbers, // page numbers below 0 or past 65,535
};
TPageGeometry CheckPageGeometry(uint32_t pageSize, uint64_t bytes, int32_t firstPage);
// Pages of pageSize that bytes fill, the last one perhaps in part.
uint64_t PageCount(uint64_t bytes, uint32_t pageSize);

// How often pending window messages run during a wait, so that the window
// repaints and sees a close or Esc while a reply is awaited.
constexpr uint32_t BlcMessageIntervalMs = 50;

// WaitForData on port, letting the observer's messages run every 50 ms:
// true once count bytes are waiting, false when timeoutMs pass first or the
// stop request is made.
bool WaitForReply(TCOMSocket& port, TTransferObserver& observer, uint32_t count, uint32_t timeoutMs);

// Milliseconds that bytes take on the line at baud, 10 bits a character:
// bytes * 10000 / baud in 32-bit arithmetic, rounded down. A speed of 0 has
// no wire time: 0.
uint32_t TransmitTimeMs(uint32_t bytes, uint32_t baud);

// How long the line must stay quiet before the engine takes it that no reply
// is still on its way: the wire time of a page with its frame and reply, and
// the margin.
uint32_t SettleTimeMs(uint32_t pageSize, uint32_t baud);

// Sends the buffer from page firstPage on through the open port, lengthened
// with zero bytes to whole pages. trCompleted only when every page was
// acknowledged by the device's own reply to it (also for an empty buffer).
TTransferResult SendPages(TCOMSocket& port, TTransferObserver& observer, TTargetMemory target, uint32_t pageSize,
                          int32_t firstPage, TByteBuffer& buffer);

}  // namespace kelvo
