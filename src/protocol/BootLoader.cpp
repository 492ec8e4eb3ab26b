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
  TBlcFrame frame = CommandFrame(blcAckVersion);
  port.Write(frame.Bytes, BlcFrameSize, stop);
  frame.ClearData();
  if (!WaitForReply(port, observer, BlcFrameSize, timeoutMs)) {
    if (!StopRequested(stop)) return ended(trFailed, rnNoReply);
    // The device may still answer: its reply is let come now, not into the
    // next run's request.
    TLineBytes late;
    Settle(port, observer, nullptr, BlcListenMs, late);
    return ended(trStopped, rnStopped);
  }
  if (port.Read(frame.Bytes, BlcFrameSize) != BlcFrameSize || !frame.IsCorrectCheckSum())
    return ended(trFailed, rnBadReply);
  // The request itself come back: the line echoes what is sent.
  if (std::equal(frame.Bytes, frame.Bytes + BlcFrameSize, CommandFrame(blcAckVersion).Bytes)) {
    observer.Log(EchoLine);
    return ended(trFailed, rnEcho);
  }
  if (frame.GetCommand() != blcAckVersion) {
    outcome.Code = frame.GetCommand();
    return ended(trFailed, rnRefused);
  }
  version = frame.Bytes[2];
  return outcome;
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
