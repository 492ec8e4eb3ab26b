#include "protocol/BootLoader.h"

#include "protocol/BlcFrame.h"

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

TTransferResult ReadProtocolVersion(TCOMSocket& port, TTransferObserver& observer, uint8_t& version,
                                    uint32_t timeoutMs) {
  const TStopRequest* stop = observer.StopRequest();
  if (StopRequested(stop)) return trStopped;
  TBlcFrame frame = CommandFrame(blcAckVersion);
  // What was waiting before the request is no answer to it.
  port.PurgeInput();
  port.Write(frame.Bytes, BlcFrameSize, stop);
  frame.ClearData();
  if (!WaitForReply(port, observer, BlcFrameSize, timeoutMs))
    return StopRequested(stop) ? trStopped : trFailed;
  if (port.Read(frame.Bytes, BlcFrameSize) != BlcFrameSize || !frame.IsCorrectCheckSum() ||
      frame.GetCommand() != blcAckVersion)
    return trFailed;
  version = frame.Bytes[2];
  return trCompleted;
}

TTransferResult SendRestart(TCOMSocket& port, TTransferObserver& observer) {
  const TStopRequest* stop = observer.StopRequest();
  if (StopRequested(stop)) return trStopped;
  const TBlcFrame frame = CommandFrame(blcRestart);
  // No reply comes to it, so a short write would go unnoticed either way.
  port.Write(frame.Bytes, BlcFrameSize, stop);
  TClock& clock = port.Clock();
  const uint32_t start = clock.TickMs();
  for (uint32_t spent = 0; spent < BlcRestartPauseMs; spent = clock.TickMs() - start) {
    if (StopRequested(stop)) return trStopped;
    const uint32_t left = BlcRestartPauseMs - spent;
    clock.SleepMs(left < BlcReplyPollMs ? left : BlcReplyPollMs);
    if ((clock.TickMs() - start) / BlcMessageIntervalMs != spent / BlcMessageIntervalMs) observer.ProcessMessages();
  }
  return trCompleted;
}

}  // namespace kelvo
