#include "serial/NetworkSerialDevice.h"

#include <algorithm>
#include <cstring>

#include "base/Text.h"

namespace kelvo {

using namespace telnet;

namespace {

// How much one look at the connection takes at most: a server that floods
// it is read in pieces between which the waits see their time-outs and stops.
constexpr uint32_t PumpLimit = 64 * 1024;
constexpr uint32_t SendSliceMs = 50;
constexpr const char* ClosedText = "the server closed the connection";

uint8_t ParityCode(uint8_t parity) { return static_cast<uint8_t>(parity + 1); }  // none 1, odd 2, even 3, ...
uint8_t StopSizeCode(uint8_t stopBits) { return stopBits == 0 ? 1 : stopBits == 1 ? 3 : 2; }

}  // namespace

TNetworkSerialDevice::TNetworkSerialDevice(TClock& clock, TStreamFactory makeStream)
    : FClock(clock), FMakeStream(std::move(makeStream)) {}

bool TNetworkSerialDevice::Failed(TPortFault fault, std::string text) {
  FStream.reset();
  return Fail(fault, std::move(text));
}

bool TNetworkSerialDevice::Open(const std::string& devicePath) {
  Close();
  std::string problem;
  const std::optional<TNetworkPort> port = ParseNetworkPort(devicePath, problem);
  if (!port) return Fail(pfBadName, problem);
  FPort = *port;
  FReader = {};
  FEnded = false;
  FState = {};
  FState.BaudRate = 9600;
  FState.ByteSize = 8;
  FState.fBinary = true;
  FStateSent = false;
  FStream = FMakeStream();
  TPortError error;
  if (!FStream->Connect(FPort.Host, FPort.Port, ConnectTimeoutMs, FStop, error, FEachSlice))
    return Failed(error.Fault, error.Text);
  Opened();
  return !Telnet() || Negotiate();
}

bool TNetworkSerialDevice::Negotiate() {
  if (!SendRaw(TTelnetReader::Opening())) return Failed(pfMissing, ClosedText);
  AwaitServer(NegotiationTimeoutMs, [this] { return FReader.ComPort() != csUnknown; });
  switch (FReader.ComPort()) {
    case csAgreed: return true;
    case csRefused: return Failed(pfNotSerial, "the server refused RFC 2217 (serve the port as telnet(rfc2217))");
    default:
      if (FEnded) return Failed(pfMissing, ClosedText);
      if (StopRequested(FStop)) return Failed(pfOther, StoppedText);
      return Failed(pfOther, Format("the server did not answer the Telnet negotiation within %u s",
                                    NegotiationTimeoutMs / 1000));
  }
}

bool TNetworkSerialDevice::Close() {
  // The server is let finish the session before the connection goes: a
  // server such as ser2net closes its serial line when the client goes, and
  // a connection made while it still does so is closed at once. Whatever
  // opens the port next (the run after a probe, the next board) finds it free.
  if (IsOpen() && !FEnded) {
    FStream->ShutdownSend();
    AwaitServer(CloseTimeoutMs, [] { return false; });
  }
  FStream.reset();
  FInput.clear();
  FFront = 0;
  return true;
}

bool TNetworkSerialDevice::GetState(TLineSettings& state) {
  if (!IsOpen()) return false;
  state = FState;
  return true;
}

bool TNetworkSerialDevice::SetState(const TLineSettings& state) {
  if (!IsOpen()) return false;
  // A raw connection carries bytes only: its line runs as the server set it.
  if (!Telnet()) {
    FState = state;
    return true;
  }
  return ApplySettings(state);
}

namespace {

// A line setting asked of the server, with the value its answer must carry.
struct TAsked {
  uint8_t Command;
  uint32_t Value;
  const char* What;  // the answer and the value asked, in words
};

std::array<TAsked, 4> AskedOf(const TLineSettings& state) {
  return {TAsked{SetBaudRate, state.BaudRate, "a speed of %u baud, not %u"},
          TAsked{SetDataSize, state.ByteSize, "%u data bits, not %u"},
          TAsked{SetParity, ParityCode(state.Parity), "parity %u, not %u"},
          TAsked{SetStopSize, StopSizeCode(state.StopBits), "stop size %u, not %u"}};
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& request) {
  out.insert(out.end(), request.begin(), request.end());
}

}  // namespace

void TNetworkSerialDevice::ControlRequests(const TLineSettings& state, std::vector<uint8_t>& out) const {
  const auto control = [&out](uint8_t value) { Append(out, TTelnetReader::ComPortRequest(SetControl, &value, 1)); };
  if (!FStateSent || state.fOutxCtsFlow != FState.fOutxCtsFlow || state.fOutX != FState.fOutX) control(NoFlowControl);
  if (!FStateSent || state.fDtrControl != FState.fDtrControl) control(state.fDtrControl == 1 ? DtrOn : DtrOff);
  if (!FStateSent || state.fRtsControl != FState.fRtsControl) control(state.fRtsControl == 1 ? RtsOn : RtsOff);
}

bool TNetworkSerialDevice::Unanswered() {
  if (FEnded) return Fail(pfSettings, ClosedText);
  if (StopRequested(FStop)) return Fail(pfSettings, StoppedText);
  return Fail(pfSettings, Format("the server did not confirm the line settings within %u s", SettingsTimeoutMs / 1000));
}

bool TNetworkSerialDevice::ApplySettings(const TLineSettings& state) {
  const std::array<TAsked, 4> asked = AskedOf(state);
  // All four go at once and are answered together: one round trip per setting of the line.
  std::vector<uint8_t> out;
  std::array<uint32_t, 4> before{};
  for (size_t i = 0; i < asked.size(); ++i) {
    before[i] = FReader.Answers(asked[i].Command);
    const uint8_t value = static_cast<uint8_t>(asked[i].Value);
    Append(out, asked[i].Command == SetBaudRate ? TTelnetReader::SetBaudRateRequest(asked[i].Value)
                                                : TTelnetReader::ComPortRequest(asked[i].Command, &value, 1));
  }
  // DTR, RTS and flow control are asked for but not waited on: some servers
  // leave a control request unanswered.
  ControlRequests(state, out);
  if (!SendRaw(out)) return Fail(pfSettings, ClosedText);
  const bool answered = AwaitServer(SettingsTimeoutMs, [&] {
    for (size_t i = 0; i < asked.size(); ++i)
      if (FReader.Answers(asked[i].Command) == before[i]) return false;
    return true;
  });
  if (!answered) return Unanswered();
  for (const TAsked& a : asked)
    if (FReader.AnswerValue(a.Command) != a.Value)
      return Fail(pfSettings, "the server set " + Format(a.What, FReader.AnswerValue(a.Command), a.Value));
  FState = state;
  FStateSent = true;
  return true;
}

bool TNetworkSerialDevice::SetTimeouts(const TCommTimeouts& timeouts) {
  FTimeouts = timeouts;
  return IsOpen();
}

bool TNetworkSerialDevice::Pump() {
  if (!IsOpen() || FEnded) return false;
  uint8_t buffer[4096];
  std::vector<uint8_t> replies;
  for (uint32_t taken = 0; taken < PumpLimit;) {
    const int32_t got = FStream->Receive(buffer, sizeof buffer);
    if (got < 0) {
      FEnded = true;
      Vanished();
      break;
    }
    if (got == 0) break;
    taken += static_cast<uint32_t>(got);
    if (Telnet()) FReader.Receive(buffer, static_cast<size_t>(got), FInput, replies);
    else FInput.insert(FInput.end(), buffer, buffer + got);
    // Less than asked for is all there was: no call to be told so (each
    // costs a round trip to the server under Wine).
    if (static_cast<size_t>(got) < sizeof buffer) break;
  }
  if (!replies.empty()) SendRaw(replies);
  return !FEnded;
}

bool TNetworkSerialDevice::SendRaw(const std::vector<uint8_t>& bytes) {
  return SendBounded(bytes, StalledWriteMs, nullptr) == bytes.size();
}

size_t TNetworkSerialDevice::SendBounded(const std::vector<uint8_t>& wire, uint32_t limitMs, const TStopRequest* stop) {
  const uint32_t start = FClock.TickMs();
  uint32_t progress = start;
  size_t sent = 0;
  while (sent < wire.size() && FStream && !FEnded) {
    const int32_t n = FStream->Send(wire.data() + sent, static_cast<uint32_t>(wire.size() - sent), SendSliceMs);
    if (n < 0) {
      FEnded = true;
      Vanished();
      break;
    }
    const uint32_t now = FClock.TickMs();
    if (n > 0) {
      sent += static_cast<size_t>(n);
      progress = now;
      continue;
    }
    // A connection that takes nothing: given up at the time-out, or at a
    // stop request once it has taken nothing for a while.
    if ((limitMs > 0 && now - start >= limitMs) || (StopRequested(stop) && now - progress >= StalledWriteMs)) break;
  }
  return sent;
}

bool TNetworkSerialDevice::AwaitServer(uint32_t ms, const std::function<bool()>& done) {
  const uint32_t start = FClock.TickMs();
  for (;;) {
    const bool open = Pump();
    if (done()) return true;
    const uint32_t spent = FClock.TickMs() - start;
    if (!open || spent >= ms || StopRequested(FStop)) return false;
    FStream->WaitReadable(std::min<uint32_t>(ms - spent, SendSliceMs));
    if (FEachSlice) FEachSlice();
  }
}

bool TNetworkSerialDevice::QueryStatus(uint32_t& inQueue) {
  Pump();
  inQueue = static_cast<uint32_t>(FInput.size() - FFront);
  // What came before the server closed the connection is still read.
  return inQueue > 0 || (IsOpen() && !FEnded);
}

bool TNetworkSerialDevice::ReadFile(void* buffer, uint32_t count, uint32_t& read) {
  read = static_cast<uint32_t>(std::min<size_t>(count, FInput.size() - FFront));
  if (read > 0) std::memcpy(buffer, FInput.data() + FFront, read);
  FFront += read;
  if (FFront == FInput.size()) {
    FInput.clear();
    FFront = 0;
  }
  return IsOpen() || read > 0;
}

bool TNetworkSerialDevice::WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) {
  written = 0;
  if (!IsOpen() || FEnded) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> wire;
  if (Telnet()) TTelnetReader::Escape(bytes, count, wire);
  else wire.assign(bytes, bytes + count);
  const size_t sent =
      SendBounded(wire, FTimeouts.WriteTotalTimeoutConstant + FTimeouts.WriteTotalTimeoutMultiplier * count, stop);
  // The line's bytes that went out whole (an escaped 0xFF is two on the connection).
  size_t onWire = 0;
  for (uint32_t i = 0; i < count && onWire < sent; ++i) {
    onWire += Telnet() && bytes[i] == Iac ? 2 : 1;
    if (onWire <= sent) written = i + 1;
  }
  return !FEnded;
}

bool TNetworkSerialDevice::PurgeInput() {
  if (!IsOpen()) return false;
  if (Telnet()) {
    const uint8_t what = PurgeReceived;
    SendRaw(TTelnetReader::ComPortRequest(PurgeData, &what, 1));
  }
  Pump();
  FInput.clear();
  FFront = 0;
  return !FEnded;
}

void TNetworkSerialDevice::WaitForInput(TClock&, uint32_t ms) {
  if (FInput.size() > FFront || FEnded || !IsOpen()) return;
  FStream->WaitReadable(ms);
}

namespace {

// Each opening picks the device by the name: a network name goes to the
// network device, every other to the platform's serial device.
class TNetworkOrLocalDevice : public TSerialDevice {
 public:
  TNetworkOrLocalDevice(std::unique_ptr<TSerialDevice> local, TClock& clock)
      : Local(std::move(local)), Network(clock), Active(Local.get()) {}
  TPortNaming Naming() const override { return Local->Naming(); }
  bool Open(const std::string& devicePath) override {
    if (Active->IsOpen() && !Active->Close()) return false;
    Active = IsNetworkPortText(devicePath) ? static_cast<TSerialDevice*>(&Network) : Local.get();
    return Active->Open(devicePath);
  }
  bool Close() override { return Active->Close(); }
  bool IsOpen() const override { return Active->IsOpen(); }
  bool GetState(TLineSettings& state) override { return Active->GetState(state); }
  bool SetState(const TLineSettings& state) override { return Active->SetState(state); }
  bool SetupQueues(uint32_t in, uint32_t out) override { return Active->SetupQueues(in, out); }
  bool SetTimeouts(const TCommTimeouts& timeouts) override { return Active->SetTimeouts(timeouts); }
  bool QueryStatus(uint32_t& inQueue) override { return Active->QueryStatus(inQueue); }
  bool ReadFile(void* buffer, uint32_t count, uint32_t& read) override { return Active->ReadFile(buffer, count, read); }
  bool WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) override {
    return Active->WriteFile(buffer, count, written, stop);
  }
  bool PurgeInput() override { return Active->PurgeInput(); }
  const TPortError& LastError() const override { return Active->LastError(); }
  void WaitForInput(TClock& clock, uint32_t ms) override { Active->WaitForInput(clock, ms); }
  uint32_t WakeLatencyMs(uint32_t ms) const override { return Active->WakeLatencyMs(ms); }
  bool Gone() const override { return Active->Gone(); }
  void WatchStop(const TStopRequest* stop, const std::function<void()>& eachSlice) override {
    Local->WatchStop(stop, eachSlice);
    Network.WatchStop(stop, eachSlice);
  }

 private:
  std::unique_ptr<TSerialDevice> Local;
  TNetworkSerialDevice Network;
  TSerialDevice* Active;
};

}  // namespace

std::unique_ptr<TSerialDevice> WithNetworkPorts(std::unique_ptr<TSerialDevice> local, TClock& clock) {
  return std::make_unique<TNetworkOrLocalDevice>(std::move(local), clock);
}

}  // namespace kelvo
