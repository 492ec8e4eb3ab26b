#include "protocol/BootLoader.h"

#include <algorithm>

#include "protocol/BlcFrame.h"
#include "protocol/LineQuiet.h"

namespace kelvo {

namespace {
// A frame with a command and nothing in its data bytes.
TBlcFrame CommandFrame(uint8_t command) {
  TBlcFrame frame{};
  frame.InitFrame();
  frame.SetCommand(command);
  frame.SetCheckSum();
  return frame;
}
// The version request, again while the line stays silent, until a reply's
// bytes are there: how many requests went, or 0 when none was answered in
// timeoutMs (or the stop request ended the wait).
uint32_t AskForVersion(TCOMSocket& port, TTransferObserver& observer, uint32_t timeoutMs) {
  const TBlcFrame request = CommandFrame(blcAckVersion);
  TClock& clock = port.Clock();
  const uint32_t start = clock.TickMs();
  for (uint32_t asked = 1;; ++asked) {
    port.Write(request.Bytes, BlcFrameSize, observer.StopRequest());
    const uint32_t spent = clock.TickMs() - start;
    const uint32_t left = spent < timeoutMs ? timeoutMs - spent : 0;
    // A reply under way (some of its bytes there) is waited for to the end.
    const uint32_t slice = left < BlcAskAgainMs ? left : BlcAskAgainMs;
    if (WaitForReply(port, observer, BlcFrameSize, slice)) return asked;
    if (StopRequested(observer.StopRequest()) || port.Gone()) return 0;
    if (port.BytesInQueue() > 0 || slice == left)
      return WaitForReply(port, observer, BlcFrameSize, left - slice) ? asked : 0;
  }
}

}  // namespace

namespace {

// One reply to the version request, judged: the version, or why it is none.
TTransferReason JudgeReply(const TBlcFrame& reply, TTransferOutcome& outcome, uint8_t& version) {
  if (!reply.IsCorrectCheckSum()) return rnBadReply;
  // The request itself come back: the line echoes what is sent.
  const TBlcFrame request = CommandFrame(blcAckVersion);
  if (std::equal(reply.Bytes, reply.Bytes + BlcFrameSize, request.Bytes)) return rnEcho;
  if (reply.GetCommand() != blcAckVersion) {
    outcome.Code = reply.GetCommand();
    return rnRefused;
  }
  version = reply.Bytes[2];
  return rnNone;
}

}  // namespace

TTransferOutcome ReadProtocolVersion(TCOMSocket& port, TTransferObserver& observer, uint8_t& version,
                                     uint32_t timeoutMs) {
  const TStopRequest* stop = observer.StopRequest();
  TTransferOutcome outcome;
  auto ended = [&](TTransferResult result, TTransferReason reason) {
    outcome.Result = result;
    outcome.Reason = reason;
    return outcome;
  };
  if (StopRequested(stop)) return ended(trStopped, rnStopped);
  // What is on the line before the request is no answer to it: it is let
  // come and go first.
  TLineBytes before;
  const TSettle listened = Settle(port, observer, stop, BlcListenMs, before);
  if (listened == stStopped) return ended(trStopped, rnStopped);
  if (listened == stNoisy) {
    observer.Log(NoisyLine);
    return ended(trFailed, rnNoisy);
  }
  TClock& clock = port.Clock();
  const uint32_t start = clock.TickMs();
  uint32_t requests = 0;
  for (;;) {
    const uint32_t spent = clock.TickMs() - start;
    const uint32_t asked = spent < timeoutMs ? AskForVersion(port, observer, timeoutMs - spent) : 0;
    if (asked == 0 && StopRequested(stop)) {
      // The device may still answer: its reply is let come now, not into the
      // next run's request.
      TLineBytes late;
      Settle(port, observer, nullptr, BlcListenMs, late);
      return ended(trStopped, rnStopped);
    }
    if (asked == 0 && port.Gone()) {
      observer.Log("   The port went away during the version request.");
      return ended(trFailed, rnGone);
    }
    if (asked == 0) return ended(trFailed, requests == 0 || outcome.Reason == rnNone ? rnNoReply : outcome.Reason);
    requests += asked;
    TBlcFrame reply{};
    port.Read(reply.Bytes, BlcFrameSize);
    outcome.Reason = JudgeReply(reply, outcome, version);
    if (outcome.Reason == rnEcho) {
      observer.Log(EchoLine);
      return ended(trFailed, rnEcho);
    }
    // Asked more than once, a slow device may answer every request; a reply
    // that is no answer (a cut-off run's page completed by the request's
    // bytes, a line that garbles) is let go by, and the request goes again
    // after a silence a device drops a partial frame in.
    const bool answered = outcome.Reason == rnNone;
    if (answered && requests == 1) return outcome;
    TLineBytes more;
    if (Settle(port, observer, stop, BlcAskAgainMs + BlcSettleMarginMs, more) == stStopped)
      return ended(trStopped, rnStopped);
    if (answered) return outcome;
  }
}

TTransferResult SendRestart(TCOMSocket& port, TTransferObserver& observer) {
  if (StopRequested(observer.StopRequest())) return trStopped;
  const TBlcFrame frame = CommandFrame(blcRestart);
  // No reply comes to it, so a short write would go unnoticed either way.
  port.Write(frame.Bytes, BlcFrameSize, observer.StopRequest());
  TClock& clock = port.Clock();
  const uint32_t start = clock.TickMs();
  for (uint32_t spent = 0; spent < BlcRestartPauseMs; spent = clock.TickMs() - start) {
    const uint32_t left = BlcRestartPauseMs - spent;
    clock.SleepMs(left < BlcReplyPollMs ? left : BlcReplyPollMs);
    if ((clock.TickMs() - start) / BlcMessageIntervalMs != spent / BlcMessageIntervalMs) observer.ProcessMessages();
  }
  return trCompleted;
}

}  // namespace kelvo
