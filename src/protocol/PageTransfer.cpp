#include "protocol/PageTransfer.h"

#include <algorithm>

#include "base/Text.h"
#include "protocol/BlcFrame.h"
#include "protocol/LineQuiet.h"

namespace kelvo {

namespace {

// True when bytes are nothing but whole copies of reply: a doubled reply,
// which says what the reply said, whichever of the two was the answer.
bool CopiesOf(const TLineBytes& bytes, const TBlcFrame& reply) {
  if (bytes.size() % BlcFrameSize != 0) return false;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != reply.Bytes[i % BlcFrameSize]) return false;
  return true;
}

bool SameFrame(const TBlcFrame& a, const TBlcFrame& b) { return std::equal(a.Bytes, a.Bytes + BlcFrameSize, b.Bytes); }

bool CommandOf(TTargetMemory target, uint8_t& command) {
  switch (target) {
    case tmFlash: command = blcWriteFlashPage; return true;
    case tmEeprom: command = blcWriteEepromPage; return true;
    case tmFlashRbf: command = blcWriteFlashRbfPage; return true;
  }
  return false;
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
// "Quiet" follows the device: the longest reply it has taken in the run and
// a margin, so that a slow device's owed reply is always awaited. After a
// reply time-out, the transfer's last page waits a whole time-out more, so
// that a reply later still is caught before the next section begins.
// One shift no quiet window shows: the copy of a doubled reply that comes
// after the next frame is taken for that frame's answer, and a device still
// writing the page before loses the frame; its own answer to the page before
// then arrives as if for the lost one. It comes sooner than the device has
// ever answered a page, by about a page's wire time: a copy of the last
// acknowledgement that soon is no answer to this frame, whose own answer is
// awaited for a whole reply time-out, and without one the page goes again.
class TPageSender {
 public:
  TPageSender(TCOMSocket& port, TTransferObserver& observer, TTargetMemory target, uint32_t pageSize,
              int32_t firstPage, TByteBuffer& buffer, TDevicePace& pace)
      : Port(port), Observer(observer), Stop(observer.StopRequest()), Target(target), PageSize(pageSize),
        FirstPage(firstPage), Buffer(buffer), Pace(pace) {}

  TTransferOutcome Run() {
    if (!Prepare() || Outcome.Pages == 0) return Outcome;
    // The acknowledgement of the run's transfer before: a copy of it is no
    // answer to this one's first page either.
    Carried = Pace.Acknowledgements > 0;
    if (Carried) Accepted = Pace.LastAcknowledgement;
    Baud = Port.CurrentBaudRate();
    TimeoutMs = ReplyTimeoutMs(PageSize, Baud);
    // Whatever came before this transfer answers none of its frames.
    Port.PurgeInput();
    Frame.InitFrame();
    for (uint32_t index = 0; index < Outcome.Pages; ++index) {
      if (!SendPage(index)) {
        LetOwedReplyCome();
        return Outcome;
      }
    }
    Outcome.Page = Outcome.Pages;
    return Outcome;
  }

 private:
  enum TStep : uint8_t { spAcknowledged, spRepeat, spEnded };

  // The two opening lines, the checks that need no line, and the zero fill.
  bool Prepare() {
    const uint64_t size = Buffer.Size();
    Observer.Log(Format("   The size of the data to be transmitted.: %i.", static_cast<int>(size)));
    const TPageGeometry geometry = CheckPageGeometry(PageSize, size, FirstPage);
    if (geometry == pgBadPageSize) {
      Observer.Log(Format("   Invalid page size: %u.", PageSize));
      return Ended(trFailed, rnBadPages) != spEnded;
    }
    const uint64_t pageCount = PageCount(size, PageSize);
    Observer.Log(Format("   Number of pages to send: %i.", static_cast<int>(pageCount)));
    if (geometry == pgPastPageNumbers) {
      Observer.Log(Format("   Page numbers out of range: %u pages from page %i would pass 65535.",
                          static_cast<unsigned>(pageCount), FirstPage));
      return Ended(trFailed, rnBadPages) != spEnded;
    }
    if (pageCount * PageSize > size) Buffer.SetSize(pageCount * PageSize);
    Outcome.Pages = static_cast<uint32_t>(pageCount);
    Observer.TransferStarted(Target, PageSize, Outcome.Pages);
    if (pageCount > 0 && !CommandOf(Target, Command)) return Ended(trFailed, rnBadPages) != spEnded;
    return true;
  }

  bool SendPage(uint32_t index) {
    Outcome.Page = index;
    Attempts = Frames = Replies = 0;
    Unsure = Resent = false;
    for (;;) {
      const TStep step = Attempt(index);
      if (step != spRepeat) return step == spAcknowledged;
    }
  }

  TStep Attempt(uint32_t index) {
    Observer.ProcessMessages();
    if (StopRequested(Stop)) return Ended(trStopped, rnStopped);
    Observer.PageStarting(index);
    const uint8_t* page = Buffer.Data() + static_cast<uint64_t>(index) * PageSize;
    BuildFrame(page, FirstPage + static_cast<int32_t>(index));
    if (!LineIsClean(index)) return spEnded;
    TClock& clock = Port.Clock();
    const uint32_t startedAt = clock.TickMs();
    if (!Write(page)) return spEnded;
    const uint32_t sentAt = clock.TickMs();
    NoteWriteTime(sentAt - startedAt);
    bool waitOk = WaitForReply(Port, Observer, Stop, BlcFrameSize, TimeoutMs);
    if (!waitOk && StopRequested(Stop)) return Ended(trStopped, rnStopped);
    bool readOk = Port.Read(Frame.Bytes, BlcFrameSize) == BlcFrameSize;
    bool sumOk = Frame.IsCorrectCheckSum();
    while (waitOk && readOk && sumOk && TooSoon(index, clock.TickMs() - startedAt)) {
      Unsure = true;
      // The frame's own answer, if the early one was not it, comes within the
      // longest time this device has taken to answer (and a margin). Past
      // that the device is not writing: either the early answer was this
      // page's own, or the frame reached a device still busy with the page
      // before and was lost. Sending the page again is then safe either way
      // (a page sent twice is taken twice), and a wrong guess costs that
      // window, not a whole reply time-out.
      waitOk = WaitForReply(Port, Observer, Stop, BlcFrameSize, QuietMs());
      if (!waitOk && StopRequested(Stop)) return Ended(trStopped, rnStopped);
      if (!waitOk) return SendAgain(index);
      readOk = Port.Read(Frame.Bytes, BlcFrameSize) == BlcFrameSize;
      sumOk = Frame.IsCorrectCheckSum();
    }
    if (waitOk && readOk && sumOk) {
      ++Replies;
      Measure(startedAt, sentAt);
      return Answered(index);
    }
    return Unanswered(index, waitOk, readOk, sumOk);
  }

  // The port went away (the system said so): said at once, with where.
  TStep Vanished(uint32_t index) {
    Observer.Log(Format("   The port went away at %s page %u of %u.", MemoryNames(Target).Label, index + 1,
                        Outcome.Pages));
    return Ended(trFailed, rnGone);
  }

  // No good reply to the attempt: its lines, each failed check named.
  TStep Unanswered(uint32_t index, bool waitOk, bool readOk, bool sumOk) {
    if (Port.Gone()) return Vanished(index);
    ++Attempts;
    Observer.Log(Format("   Sending page: %i/%i...", static_cast<int>(index + 1), static_cast<int>(Outcome.Pages)));
    Observer.Log(Format("      Confirmation error - attempt %i/%i.", static_cast<int>(Attempts),
                        static_cast<int>(BlcMaxPageAttempts)));
    if (!waitOk) Observer.Log("  SocketWaitForData error   ");
    if (!readOk) Observer.Log("  SocketRead error   ");
    if (!sumOk) Observer.Log("  pIsCorrectCheckSum error   ");
    if (!waitOk) TimedOut = true;
    return Failed(index, waitOk ? rnBadReply : rnNoReply, 0);
  }

  // A copy of the last page's acknowledgement, come more than half a page's
  // wire time sooner than this device has answered any page: the answer to
  // the page before, late.
  bool TooSoon(uint32_t index, uint32_t delay) const {
    if ((index == 0 && !Carried) || Resent || !SameFrame(Frame, Accepted)) return false;
    // This memory's own pace once two of its pages have shown it; until then
    // the run's: a memory's second page must not go unjudged (a copy taken
    // for its answer is what makes a busy device lose the next frame). A
    // judgement made on too little costs a page sent again, never a page lost.
    const bool own = Acknowledgements >= 2;
    if (!own && Pace.Acknowledgements == 0) return false;
    const int64_t shortest = own ? ShortestProcessingMs : Pace.ShortestProcessingMs;
    // A copy comes early by the device's whole time over a page; a lost
    // frame's answer by about a page's wire time. Either is told from an
    // answer that is merely quick by a margin above a busy host's timing noise.
    // The host's own share of the times compared is given too: how late its
    // writes have returned, and how late its waits notice an arrival.
    const int64_t noise = BlcTimingNoiseMs + static_cast<int64_t>(Pace.WriteLateMs) + Port.WakeLatencyMs(BlcReplyPollMs);
    const int64_t slack = std::max<int64_t>(TransmitTimeMs(PageSize + BlcFrameSize, Baud) / 2, noise);
    const int64_t soonest = static_cast<int64_t>(TransmitTimeMs(PageSize + 2 * BlcFrameSize, Baud)) + shortest;
    return static_cast<int64_t>(delay) + slack < soonest;
  }

  // No other answer came: the frame may have reached a device still busy
  // with the page before, and be lost. The page goes again, once.
  TStep SendAgain(uint32_t index) {
    Resent = true;
    Observer.Log(Format("   Page %i/%i goes again: its answer came sooner than this device answers a page.",
                        static_cast<int>(index + 1), static_cast<int>(Outcome.Pages)));
    Observer.PageAttempted(index, false);
    return spRepeat;
  }

  // A write that returned later than its bytes' wire time: the host's
  // scheduling (an emulated system, a loaded machine, a driver that holds the
  // caller) is in every time measured from before a write.
  void NoteWriteTime(uint32_t ms) {
    const uint32_t wire = TransmitTimeMs(PageSize + BlcFrameSize, Baud);
    if (ms > wire) Pace.WriteLateMs = std::max(Pace.WriteLateMs, ms - wire);
  }

  // The device's pace: how long its answers take (over the run), and (from
  // this transfer's acknowledgements, which follow a write) how little.
  void Measure(uint32_t startedAt, uint32_t sentAt) {
    const uint32_t now = Port.Clock().TickMs();
    Pace.LongestReplyMs = std::max(Pace.LongestReplyMs, now - sentAt);
    if (Frame.GetCommand() != blcAckOk) return;
    ++Acknowledgements;
    ++Pace.Acknowledgements;
    const int64_t processing = static_cast<int64_t>(now - startedAt) -
                               static_cast<int64_t>(TransmitTimeMs(PageSize + 2 * BlcFrameSize, Baud));
    ShortestProcessingMs = static_cast<int32_t>(std::min<int64_t>(ShortestProcessingMs, processing));
    Pace.ShortestProcessingMs = static_cast<int32_t>(std::min<int64_t>(Pace.ShortestProcessingMs, processing));
  }

  void BuildFrame(const uint8_t* page, int32_t pageNumber) {
    Frame.SetCommand(Command);
    Frame.SetPageNumber(static_cast<uint16_t>(pageNumber));
    Frame.SetDataSum(page, PageSize);
    Frame.SetCheckSum();
    // Only a reply read over the last frame can have left another start byte.
    if (Frame.Bytes[0] != BlcStartByte) {
      Frame.Bytes[0] = BlcStartByte;
      Observer.Log("   Header error.. ");
    }
  }

  // A clean line: nothing waiting now can be the answer to the next frame.
  bool LineIsClean(uint32_t index) {
    if (Port.BytesInQueue() == 0) return true;
    const TLineBytes waiting = TakeWaiting(Port);
    if (Frames == 0) {
      if ((index == 0 && !Carried) || !CopiesOf(waiting, Accepted)) return OutOfStep() != spEnded;
      return true;
    }
    Replies += CountReplies(waiting);
    return Replies <= Frames || OutOfStep() != spEnded;
  }

  // The frame and its page, each written whole: a stop request never cuts a
  // frame that the line is taking.
  bool Write(const uint8_t* page) {
    ++Frames;  // from here on the device may answer it
    if (Port.Write(Frame.Bytes, BlcFrameSize, Stop) != BlcFrameSize || Port.Write(page, PageSize, Stop) != PageSize) {
      if (Port.Gone()) return Vanished(Outcome.Page) != spEnded;
      return Ended(StopRequested(Stop) ? trStopped : trFailed, StopRequested(Stop) ? rnStopped : rnShortWrite) !=
             spEnded;
    }
    Sent = Frame;
    Frame.ClearData();
    return true;
  }

  TStep Answered(uint32_t index) {
    // The frame itself come back: no device answers on this line.
    if (SameFrame(Frame, Sent)) {
      Observer.Log(EchoLine);
      return Ended(trFailed, rnEcho);
    }
    const uint8_t code = Frame.GetCommand();
    if (code == blcAckOk) {
      if (!LeavePage(index)) return spEnded;
      Accepted = Frame;
      Pace.LastAcknowledgement = Frame;
      Observer.PageAttempted(index, true);
      return spAcknowledged;
    }
    if (code == blcErrPageNumber) {
      Observer.Log(PageNumberErrorLine);
      return Ended(trFailed, rnPageNumber);
    }
    ++Attempts;
    if (code == blcErrPageCheckSum)
      Observer.Log(Format("      Page checksum error. - pr" KELVO_O_ACUTE "ba %i/%i.", static_cast<int>(Attempts),
                          static_cast<int>(BlcMaxPageAttempts)));
    else
      Observer.Log(Format("      Unknown error (Cmd: %i) - pr" KELVO_O_ACUTE "ba %i/%i.", static_cast<int>(code),
                          static_cast<int>(Attempts), static_cast<int>(BlcMaxPageAttempts)));
    return Failed(index, rnRefused, code);
  }

  // A failed attempt: given up at the last, else the line let go quiet
  // before the repetition, so that the rest of a garbled reply, or a late
  // one, is not read as the answer to it.
  TStep Failed(uint32_t index, TTransferReason reason, uint8_t code) {
    Observer.PageAttempted(index, false);
    if (Attempts >= BlcMaxPageAttempts) return Ended(trFailed, reason, code);
    TLineBytes late;
    const TSettle settled = Settle(Port, Observer, Stop, QuietMs(), late);
    if (settled == stStopped) return Ended(trStopped, rnStopped);
    if (settled == stNoisy) return Noisy();
    Replies += CountReplies(late);
    if (Replies > Frames) return OutOfStep();
    return spRepeat;
  }

  // An acknowledged page that needed more than one attempt, or the last, is
  // left once the line is quiet: the device may still owe replies to this
  // page's earlier frames; anything beyond those answers frames of other pages.
  bool LeavePage(uint32_t index) {
    const bool last = index + 1 == Outcome.Pages;
    // A clean last page that another transfer follows needs no window: the
    // next transfer tells a copy of this acknowledgement by its time.
    const bool nextJudges = last && Pace.MoreFollows && !TimedOut;
    if (Attempts == 0 && !Unsure && (!last || nextJudges)) return true;
    const uint32_t quiet = last && TimedOut ? TimeoutMs : QuietMs();
    TLineBytes late;
    const TSettle settled = Settle(Port, Observer, Stop, quiet, late);
    if (settled == stStopped) return Ended(trStopped, rnStopped) != spEnded;
    if (settled == stNoisy) return Noisy() != spEnded;
    const bool inStep = Attempts > 0 || Resent ? Replies + CountReplies(late) <= Frames : CopiesOf(late, Frame);
    return inStep || OutOfStep() != spEnded;
  }

  // A transfer that ends while the device may still answer one of its frames
  // (stopped, or given up) waits for that answer, so that it does not arrive
  // as the answer to whatever the next run asks. The stop request has been
  // made already: this wait does not look at it.
  void LetOwedReplyCome() {
    if (Outcome.Reason == rnNoisy || (Frames <= Replies && Outcome.Reason != rnOutOfStep)) return;
    TLineBytes ignored;
    Settle(Port, Observer, nullptr, QuietMs(), ignored);
  }

  TStep OutOfStep() {
    Observer.Log(RepliesOutOfStepLine);
    return Ended(trFailed, rnOutOfStep);
  }

  TStep Noisy() {
    Observer.Log(NoisyLine);
    return Ended(trFailed, rnNoisy);
  }

  TStep Ended(TTransferResult result, TTransferReason reason, uint8_t code = 0) {
    Outcome.Result = result;
    Outcome.Reason = reason;
    Outcome.Code = code;
    return spEnded;
  }

  uint32_t QuietMs() const { return QuietWindowMs(PageSize, Baud, Pace); }

  TCOMSocket& Port;
  TTransferObserver& Observer;
  const TStopRequest* Stop;
  const TTargetMemory Target;
  const uint32_t PageSize;
  const int32_t FirstPage;
  TByteBuffer& Buffer;
  TDevicePace& Pace;
  uint32_t Baud = 0;
  uint32_t TimeoutMs = 0;
  uint8_t Command = 0;
  TBlcFrame Frame{};
  TBlcFrame Accepted{};    // the last page's acknowledgement (from the second page on, or carried)
  bool Carried = false;    // Accepted is the transfer before's last
  TBlcFrame Sent{};        // the frame of the attempt under way
  bool TimedOut = false;   // an attempt of this transfer got no reply in time
  uint32_t Attempts = 0;   // failed attempts of the page under way
  uint32_t Frames = 0;     // frames of it written
  uint32_t Replies = 0;    // complete replies seen since its first frame
  bool Unsure = false;     // an answer to the page before came during it
  bool Resent = false;     // sent again for that
  // The shortest time the device took over a page of this transfer beyond the
  // wire time of the page and its reply (below 0 where the baud rate is a
  // fiction, as on a USB device's own serial port), and the acknowledgements
  // it was measured from. Kept for this memory's pages alone: the host's own
  // time to write a page grows with its size.
  int32_t ShortestProcessingMs = INT32_MAX;
  uint32_t Acknowledgements = 0;
  TTransferOutcome Outcome;
};

}  // namespace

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

uint32_t ReplyTimeoutMs(uint32_t pageSize, uint32_t baud) {
  return TransmitTimeMs(pageSize + BlcFrameSize, baud) + BlcReplyTimeoutMs;
}

uint32_t QuietWindowMs(uint32_t pageSize, uint32_t baud, const TDevicePace& pace) {
  const uint32_t seen = pace.LongestReplyMs + BlcSettleMarginMs;
  const uint32_t base = SettleTimeMs(pageSize, baud);
  const uint32_t timeout = ReplyTimeoutMs(pageSize, baud);
  const uint32_t quiet = seen > base ? seen : base;
  return quiet < timeout ? quiet : timeout;
}

TTransferOutcome SendPages(TCOMSocket& port, TTransferObserver& observer, TTargetMemory target, uint32_t pageSize,
                           int32_t firstPage, TByteBuffer& buffer, TDevicePace* pace) {
  TDevicePace own;
  return TPageSender(port, observer, target, pageSize, firstPage, buffer, pace ? *pace : own).Run();
}

}  // namespace kelvo
