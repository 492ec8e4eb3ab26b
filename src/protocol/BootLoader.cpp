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
// timeoutMs (or the stop request ended the wait, or the port went away).
uint32_t AskForVersion(TCOMSocket& port, TTransferObserver& observer, uint32_t timeoutMs) {
  const TBlcFrame request = CommandFrame(blcAckVersion);
  TClock& clock = port.Clock();
  const uint32_t start = clock.TickMs();
  for (uint32_t asked = 1;; ++asked) {
    port.Write(request.Bytes, BlcFrameSize, observer.StopRequest());
    const uint32_t spent = std::min(clock.TickMs() - start, timeoutMs);
    const uint32_t left = timeoutMs - spent, slice = std::min(left, BlcAskAgainMs);
    if (WaitForReply(port, observer, BlcFrameSize, slice)) return asked;
    if (StopRequested(observer.StopRequest()) || port.Gone()) return 0;
    // A reply under way (some of its bytes there) is waited for to the end.
    if (port.BytesInQueue() > 0 || slice == left)
      return WaitForReply(port, observer, BlcFrameSize, left - slice) ? asked : 0;
  }
}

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

// The handshake: ask until an answer, the time-out, a stop or the port's end.
class TVersionExchange {
 public:
  TVersionExchange(TCOMSocket& port, TTransferObserver& observer, uint8_t& version)
      : Port(port), Observer(observer), Stop(observer.StopRequest()), Version(version) {}

  TTransferOutcome Run(uint32_t timeoutMs) {
    if (StopRequested(Stop)) return Ended(trStopped, rnStopped);
    // On a quiet line the request goes at once: what a device still sends
    // from an earlier run is told from the answer by its code and let go by,
    // and a line that keeps talking shows in that settle. Bytes already
    // waiting are no answer to a request not yet made: the line is let go
    // quiet first.
    if (Port.BytesInQueue() > 0 && !Listen()) return Outcome;
    const uint32_t start = Port.Clock().TickMs();
    while (AskOnce(start, timeoutMs)) {
    }
    return Outcome;
  }

 private:
  // One request (or a few, while the line stays silent) and its reply: true
  // when the request is to go again, false once the outcome is known.
  bool AskOnce(uint32_t start, uint32_t timeoutMs) {
    const uint32_t spent = Port.Clock().TickMs() - start;
    const uint32_t asked = spent < timeoutMs ? AskForVersion(Port, Observer, timeoutMs - spent) : 0;
    if (asked == 0) {
      Unanswered();
      return false;
    }
    Requests += asked;
    if (TakeReply() == rnEcho) {
      Ended(trFailed, rnEcho);
      return false;
    }
    if (Outcome.Reason == rnNone && Requests == 1) return false;
    // Asked more than once, a slow device may answer every request; a reply
    // that is no answer (a cut-off run's page completed by the request's
    // bytes, a line that garbles) is let go by, and the request goes again
    // after a silence a device drops a partial frame in.
    TLineBytes more;
    return Settled(Settle(Port, Observer, Stop, BlcAskAgainMs + BlcSettleMarginMs, more)) &&
           Outcome.Reason != rnNone;
  }

  // The reply that came, judged; an echo is said.
  TTransferReason TakeReply() {
    TBlcFrame reply{};
    Port.Read(reply.Bytes, BlcFrameSize);
    Outcome.Reason = JudgeReply(reply, Outcome, Version);
    if (Outcome.Reason == rnEcho) Observer.Log(EchoLine);
    return Outcome.Reason;
  }

  // What is on the line before the request is no answer to it: it is let
  // come and go first. False (the outcome set) when that ends the exchange.
  bool Listen() {
    TLineBytes before;
    return Settled(Settle(Port, Observer, Stop, BlcListenMs, before));
  }

  // A settle's end: true when the line went quiet, else the outcome is set
  // (a stop, or a line that does not go quiet, said).
  bool Settled(TSettle settled) {
    if (settled == stStopped) Ended(trStopped, rnStopped);
    if (settled == stNoisy) {
      Observer.Log(NoisyLine);
      Ended(trFailed, rnNoisy);
    }
    return settled == stQuiet;
  }

  TTransferOutcome Ended(TTransferResult result, TTransferReason reason) {
    Outcome.Result = result;
    Outcome.Reason = reason;
    return Outcome;
  }

  // No (more) answer: a stop, the port gone, or the time-out; the reason is
  // the last reply's that was no answer, if one came.
  TTransferOutcome Unanswered() {
    if (StopRequested(Stop)) {
      // The device may still answer: its reply is let come now, not into the
      // next run's request.
      TLineBytes late;
      Settle(Port, Observer, nullptr, BlcListenMs, late);
      return Ended(trStopped, rnStopped);
    }
    if (Port.Gone()) {
      Observer.Log("   The port went away during the version request.");
      return Ended(trFailed, rnGone);
    }
    return Ended(trFailed, Requests == 0 || Outcome.Reason == rnNone ? rnNoReply : Outcome.Reason);
  }

  TCOMSocket& Port;
  TTransferObserver& Observer;
  const TStopRequest* Stop;
  uint8_t& Version;
  TTransferOutcome Outcome;
  uint32_t Requests = 0;
};

}  // namespace

TTransferOutcome ReadProtocolVersion(TCOMSocket& port, TTransferObserver& observer, uint8_t& version,
                                     uint32_t timeoutMs) {
  return TVersionExchange(port, observer, version).Run(timeoutMs);
}

TTransferResult SendRestart(TCOMSocket& port, TTransferObserver& observer) {
  if (StopRequested(observer.StopRequest())) return trStopped;
  const TBlcFrame frame = CommandFrame(blcRestart);
  // No reply comes to it, so a short write would go unnoticed either way;
  // a port that went away is another matter: the device was not restarted.
  if (port.Write(frame.Bytes, BlcFrameSize, observer.StopRequest()) != BlcFrameSize && port.Gone()) return trFailed;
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
