#include "protocol/PageTransfer.h"

#include <vector>

#include "base/Text.h"
#include "protocol/BlcFrame.h"

namespace kelvo {

namespace {

using TBytes = std::vector<uint8_t>;

// What a settle keeps of a babbling line; the rest is read and dropped.
constexpr size_t SettleKeepBytes = 65536;

// Complete reply frames among bytes that came off the line: a start byte and
// a checksum that holds, counted without overlap; stray bytes are skipped.
uint32_t CountReplies(const TBytes& bytes) {
  uint32_t count = 0;
  size_t i = 0;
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

// True when bytes are nothing but whole copies of reply: a doubled reply,
// which says what the reply said, whichever of the two was the answer.
bool CopiesOf(const TBytes& bytes, const TBlcFrame& reply) {
  if (bytes.size() % BlcFrameSize != 0) return false;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != reply.Bytes[i % BlcFrameSize]) return false;
  return true;
}

// Reads what is waiting, for a look at it; a flood beyond what is kept is
// purged.
TBytes TakeWaiting(TCOMSocket& port) {
  TBytes bytes;
  uint8_t chunk[256];
  while (port.BytesInQueue() > 0 && bytes.size() < SettleKeepBytes) {
    const uint32_t got = port.Read(chunk, sizeof chunk);
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  if (port.BytesInQueue() > 0) port.PurgeInput();
  return bytes;
}

enum TSettle : uint8_t { stQuiet, stNoisy, stStopped };

// Takes what arrives until the line has been quiet for quietMs; a line that
// does not go quiet within limitMs is noisy.
TSettle Settle(TCOMSocket& port, TTransferObserver& observer, uint32_t quietMs, uint32_t limitMs, TBytes& arrived) {
  const TStopRequest* stop = observer.StopRequest();
  TClock& clock = port.Clock();
  const uint32_t start = clock.TickMs();
  uint32_t lastArrival = start;
  for (;;) {
    const uint32_t now = clock.TickMs();
    if (now - lastArrival >= quietMs) return stQuiet;
    if (now - start >= limitMs) return stNoisy;
    if (WaitForReply(port, observer, 1, quietMs - (now - lastArrival))) {
      const TBytes bytes = TakeWaiting(port);
      if (arrived.size() < SettleKeepBytes) arrived.insert(arrived.end(), bytes.begin(), bytes.end());
      lastArrival = clock.TickMs();
    } else if (StopRequested(stop)) {
      return stStopped;
    }
  }
}

TTransferResult OutOfStep(TTransferObserver& observer) {
  observer.Log("   The replies are out of step with the pages sent: the transfer is given up.");
  return trFailed;
}

// A write that fell short: a stop request, or a line that takes no more.
TTransferResult WriteEnded(const TStopRequest* stop) { return StopRequested(stop) ? trStopped : trFailed; }

bool CommandOf(TTargetMemory target, uint8_t& command) {
  switch (target) {
    case tmFlash: command = blcWriteFlashPage; return true;
    case tmEeprom: command = blcWriteEepromPage; return true;
    case tmFlashRbf: command = blcWriteFlashRbfPage; return true;
  }
  return false;
}

}  // namespace

bool WaitForReply(TCOMSocket& port, TTransferObserver& observer, uint32_t count, uint32_t timeoutMs) {
  const TStopRequest* stop = observer.StopRequest();
  TClock& clock = port.Clock();
  const uint32_t start = clock.TickMs();
  for (;;) {
    const uint32_t spent = clock.TickMs() - start;
    const uint32_t left = spent < timeoutMs ? timeoutMs - spent : 0;
    const uint32_t slice = left < BlcMessageIntervalMs ? left : BlcMessageIntervalMs;
    if (port.WaitForData(count, slice, nullptr, BlcReplyPollMs, stop)) return true;
    if (StopRequested(stop) || slice == left) return false;
    observer.ProcessMessages();
  }
}

uint64_t PageCount(uint64_t bytes, uint32_t pageSize) { return pageSize == 0 ? 0 : (bytes + pageSize - 1) / pageSize; }

TPageGeometry CheckPageGeometry(uint32_t pageSize, uint64_t bytes, int32_t firstPage) {
  if (bytes == 0) return pgFits;
  // No page count without a page size, and a hostile header must not make
  // the tool reserve gigabytes for padding.
  if (pageSize == 0 || pageSize > BlcMaxPageSize) return pgBadPageSize;
  // Page numbers travel in 16 bits; past 65535 they would wrap and overwrite
  // the first pages.
  if (firstPage < 0 || firstPage + PageCount(bytes, pageSize) > BlcPageNumberCount) return pgPastPageNumbers;
  return pgFits;
}

uint32_t TransmitTimeMs(uint32_t bytes, uint32_t baud) { return baud == 0 ? 0 : bytes * 10000u / baud; }

uint32_t SettleTimeMs(uint32_t pageSize, uint32_t baud) {
  return TransmitTimeMs(pageSize + 2 * BlcFrameSize, baud) + BlcSettleMarginMs;
}

// The replies carry no page number, so a reply is taken as the answer to a
// page only while nothing else can still be on its way:
// - the line is clean before every frame: bytes waiting before a page's first
//   frame that are not copies of the reply just accepted mean the exchange is
//   out of step, and end the transfer;
// - after a failed attempt the line must go quiet before the repetition, and
//   the device may have answered each frame of the page once, no more;
// - a page that needed more than one attempt, and the last page, are left
//   only once the line has gone quiet with nothing owed beyond that.
TTransferResult SendPages(TCOMSocket& port, TTransferObserver& observer, TTargetMemory target, uint32_t pageSize,
                          int32_t firstPage, TByteBuffer& buffer) {
  const TStopRequest* stop = observer.StopRequest();
  const uint64_t size = buffer.Size();
  observer.Log(Format("   The size of the data to be transmitted.: %i.", static_cast<int>(size)));
  const TPageGeometry geometry = CheckPageGeometry(pageSize, size, firstPage);
  if (geometry == pgBadPageSize) {
    observer.Log(Format("   Invalid page size: %u.", pageSize));
    return trFailed;
  }
  const uint64_t pageCount = PageCount(size, pageSize);
  observer.Log(Format("   Number of pages to send: %i.", static_cast<int>(pageCount)));
  if (geometry == pgPastPageNumbers) {
    observer.Log(Format("   Page numbers out of range: %u pages from page %i would pass 65535.",
                        static_cast<unsigned>(pageCount), firstPage));
    return trFailed;
  }
  if (pageCount * pageSize > size) buffer.SetSize(pageCount * pageSize);
  observer.SetProgressMax(static_cast<int32_t>(pageCount));
  observer.TransferStarted(target, pageSize, static_cast<uint32_t>(pageCount));
  if (pageCount == 0) return trCompleted;
  uint8_t command = 0;
  if (!CommandOf(target, command)) return trFailed;

  const uint32_t baud = port.CurrentBaudRate();
  const uint32_t timeout = TransmitTimeMs(pageSize + BlcFrameSize, baud) + BlcReplyTimeoutMs;
  const uint32_t settle = SettleTimeMs(pageSize, baud);
  // Whatever came before this transfer answers none of its frames.
  port.PurgeInput();
  TBlcFrame frame{};
  frame.InitFrame();
  TBlcFrame accepted{};  // the last page's acknowledgement (from the second page on)

  for (uint32_t index = 0; index < pageCount; ++index) {
    const uint8_t* page = buffer.Data() + static_cast<uint64_t>(index) * pageSize;
    const int32_t pageNumber = firstPage + static_cast<int32_t>(index);
    uint32_t attempts = 0;  // failed attempts of this page
    uint32_t frames = 0;    // frames of this page written
    uint32_t replies = 0;   // complete replies seen since its first frame
    for (;;) {
      observer.ProcessMessages();
      if (StopRequested(stop)) return trStopped;
      observer.SetProgressPosition(static_cast<int32_t>(index));
      frame.SetCommand(command);
      frame.SetPageNumber(static_cast<uint16_t>(pageNumber));
      frame.SetDataSum(page, pageSize);
      frame.SetCheckSum();
      // Only a reply read over the last frame can have left another start byte.
      if (frame.Bytes[0] != BlcStartByte) {
        frame.Bytes[0] = BlcStartByte;
        observer.Log("   Header error.. ");
      }
      // A clean line: nothing waiting now can be the answer to this frame.
      if (port.BytesInQueue() > 0) {
        const TBytes waiting = TakeWaiting(port);
        if (frames == 0) {
          if (index == 0 || !CopiesOf(waiting, accepted)) return OutOfStep(observer);
        } else {
          replies += CountReplies(waiting);
          if (replies > frames) return OutOfStep(observer);
        }
      }
      if (port.Write(frame.Bytes, BlcFrameSize, stop) != BlcFrameSize) return WriteEnded(stop);
      ++frames;
      if (port.Write(page, pageSize, stop) != pageSize) return WriteEnded(stop);
      frame.ClearData();

      const bool waitOk = WaitForReply(port, observer, BlcFrameSize, timeout);
      if (!waitOk && StopRequested(stop)) return trStopped;
      const bool readOk = port.Read(frame.Bytes, BlcFrameSize) == BlcFrameSize;
      const bool sumOk = frame.IsCorrectCheckSum();

      if (waitOk && readOk && sumOk) {
        ++replies;
        const uint8_t code = frame.GetCommand();
        if (code == blcAckOk) {
          if (attempts > 0 || index + 1 == pageCount) {
            // The device may still owe replies to this page's earlier frames;
            // anything beyond those answers frames of other pages.
            TBytes late;
            const TSettle settled = Settle(port, observer, settle, timeout, late);
            if (settled == stStopped) return trStopped;
            const bool inStep = attempts > 0 ? replies + CountReplies(late) <= frames : CopiesOf(late, frame);
            if (settled == stNoisy || !inStep) return OutOfStep(observer);
          }
          accepted = frame;
          observer.PageAttempted(index, true);
          break;
        }
        if (code == blcErrPageNumber) {
          observer.Log("      Page number error.");
          return trFailed;
        }
        ++attempts;
        if (code == blcErrPageCheckSum)
          observer.Log(Format("      Page checksum error. - pr" KELVO_O_ACUTE "ba %i/%i.", static_cast<int>(attempts),
                              static_cast<int>(BlcMaxPageAttempts)));
        else
          observer.Log(Format("      Unknown error (Cmd: %i) - pr" KELVO_O_ACUTE "ba %i/%i.", static_cast<int>(code),
                              static_cast<int>(attempts), static_cast<int>(BlcMaxPageAttempts)));
      } else {
        ++attempts;
        observer.Log(Format("   Sending page: %i/%i...", static_cast<int>(index + 1), static_cast<int>(pageCount)));
        observer.Log(Format("      Confirmation error - attempt %i/%i.", static_cast<int>(attempts),
                            static_cast<int>(BlcMaxPageAttempts)));
        if (!waitOk) observer.Log("  SocketWaitForData error   ");
        if (!readOk) observer.Log("  SocketRead error   ");
        if (!sumOk) observer.Log("  pIsCorrectCheckSum error   ");
      }
      observer.PageAttempted(index, false);
      if (attempts >= BlcMaxPageAttempts) return trFailed;
      // Before the repetition the line goes quiet: the rest of a garbled
      // reply, or a late one, must not be read as the answer to it.
      TBytes late;
      if (Settle(port, observer, settle, timeout, late) == stStopped) return trStopped;
      replies += CountReplies(late);
      if (replies > frames) return OutOfStep(observer);
    }
  }
  return trCompleted;
}

}  // namespace kelvo
