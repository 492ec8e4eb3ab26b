#pragma once
// SendPages: a byte buffer into one of the device's memories, page by page,
// each page a command frame plus its bytes, answered by a reply frame, with
// up to 300 attempts a page.
#include <cstdint>
#include <string>

#include "base/ByteBuffer.h"
#include "protocol/BlcFrame.h"
#include "base/StopRequest.h"
#include "protocol/ReplyWait.h"
#include "base/TargetMemory.h"
#include "protocol/TransferObserver.h"
#include "serial/COMSocket.h"

namespace kelvo {

// How an exchange with the boot loader ended.
enum TTransferResult : uint8_t {
  trCompleted,  // every page acknowledged (or, for the handshake, the version read)
  trFailed,     // it did not happen; the log says why
  trStopped,    // a stop request ended it
};

// Why it ended so: the fact behind the log's last line, for callers that
// report more than the log.
enum TTransferReason : uint8_t {
  rnNone,        // completed
  rnNoReply,     // no reply in time (at the last attempt)
  rnBadReply,    // a reply came incomplete or with a wrong checksum (at the last attempt)
  rnRefused,     // the device refused the page (0x42 or an unknown code, in Code) at every attempt
  rnPageNumber,  // the device answered 0x43, page number error
  rnOutOfStep,   // a reply came that no frame asked for
  rnNoisy,       // the line did not go quiet
  rnShortWrite,  // the line took only part of a frame
  rnBadPages,    // a page size, page numbers or memory the device cannot take; nothing was sent
  rnEcho,        // the "reply" was the frame just sent: the line echoes, and no device answers on it
  rnGone,        // the system said the port went away
  rnStopped,     // a stop request
};

struct TTransferOutcome {
  TTransferResult Result = trCompleted;
  TTransferReason Reason = rnNone;
  uint8_t Code = 0;     // the reply code of rnRefused
  uint32_t Page = 0;    // the page under way when it ended (0-based; Pages when every page went)
  uint32_t Pages = 0;   // the pages of the transfer
};

// What a run learns of the device's pace: the longest a reply took, from the
// end of its page to its arrival. The caller keeps it over a whole run, so
// that every section waits as long as the slowest page has shown a need to.
// It also keeps the shortest time the device took over a page beyond the
// wire time of the page and its reply, over the run, for a memory whose own
// pages have not yet shown theirs.
struct TDevicePace {
  uint32_t LongestReplyMs = 0;
  int32_t ShortestProcessingMs = INT32_MAX;
  uint32_t Acknowledgements = 0;  // that it was measured from
  // The host's own share: the longest a write call has returned after its
  // bytes' wire time. Every time measured from before a write carries as much
  // of it; an answer judged against those times is given that much more.
  uint32_t WriteLateMs = 0;
  // The run's last acknowledgement (once there is one: Acknowledgements),
  // carried into the next transfer, and whether another transfer of the run
  // follows the one under way. One that another follows leaves its last page,
  // when it went cleanly, without a quiet window: the next transfer judges a
  // copy of this acknowledgement that comes during its first page by its
  // time, as every page does.
  TBlcFrame LastAcknowledgement{};
  bool MoreFollows = false;
};

constexpr uint32_t BlcMaxPageAttempts = 300;

// The engine's lines that a report repeats.
constexpr const char* PageNumberErrorLine = "      Page number error.";
constexpr const char* RepliesOutOfStepLine = "   The replies are out of step with the pages sent: the transfer is given up.";
constexpr uint32_t BlcReplyTimeoutMs = 3000;
// The largest page any memory of the device has room for; a file header
// asking for more is refused before memory is reserved for it.
constexpr uint32_t BlcMaxPageSize = 65536;
// Page numbers travel in 16 bits: a transfer may use 0 to 65535.
constexpr uint32_t BlcPageNumberCount = 65536;
// Beyond the page wire time, or beyond the longest reply seen, how long a
// reply still owed by the device may take to come (its processing, a USB
// adapter's latency timer of 16 ms).
constexpr uint32_t BlcSettleMarginMs = 30;
// How far the times a host measures stray from the line's own, a busy
// machine's scheduling and a USB adapter's frames included: a difference in
// timing smaller than this tells nothing.
constexpr uint32_t BlcTimingNoiseMs = 3;

// Whether bytes can go out in pages of pageSize numbered from firstPage.
enum TPageGeometry : uint8_t {
  pgFits,            // (nothing to send always fits)
  pgBadPageSize,     // a page size of 0 or above 65,536
  pgPastPageNumbers, // page numbers below 0 or past 65,535
};
TPageGeometry CheckPageGeometry(uint32_t pageSize, uint64_t bytes, int32_t firstPage);
// Pages of pageSize that bytes fill, the last one perhaps in part.
uint64_t PageCount(uint64_t bytes, uint32_t pageSize);

// Milliseconds that bytes take on the line at baud, 10 bits a character:
// bytes * 10000 / baud in 32-bit arithmetic, rounded down. A speed of 0 has
// no wire time: 0.
uint32_t TransmitTimeMs(uint32_t bytes, uint32_t baud);

// How long the line must stay quiet before the engine takes it that no reply
// is still on its way, before any reply has been seen: the wire time of a
// page with its frame and reply, and the margin.
uint32_t SettleTimeMs(uint32_t pageSize, uint32_t baud);

// How long a page's reply is awaited: its wire time and 3000 ms.
uint32_t ReplyTimeoutMs(uint32_t pageSize, uint32_t baud);

// The quiet window once the device has shown its pace: at least the longest
// reply seen and the margin, never more than the reply time-out.
uint32_t QuietWindowMs(uint32_t pageSize, uint32_t baud, const TDevicePace& pace);

// Sends the buffer from page firstPage on through the open port, lengthened
// with zero bytes to whole pages. trCompleted only when every page was
// acknowledged by the device's own reply to it (also for an empty buffer).
// A transfer that ends early while the device may still owe a reply waits
// for it, within the quiet window, so that the next exchange finds the line
// quiet. pace carries what the run has learnt of the device from one section
// to the next; without it the transfer learns on its own.
TTransferOutcome SendPages(TCOMSocket& port, TTransferObserver& observer, TTargetMemory target, uint32_t pageSize,
                           int32_t firstPage, TByteBuffer& buffer, TDevicePace* pace = nullptr);

}  // namespace kelvo
