#pragma once
// A serial port behind a network server: "rfc2217://HOST:PORT", whose line
// settings the tool sets through the server (RFC 2217), or "tcp://HOST:PORT",
// whose bytes pass as they are at the speed the server's line is set to.
// Above this device the port is like any other: the trace sees the line's
// bytes, not the Telnet escapes; the waits wake when bytes arrive; a server
// that closes the connection is a port that went away.
#include <functional>
#include <memory>
#include <vector>

#include "serial/NetworkStream.h"
#include "serial/PortName.h"
#include "serial/SerialDevice.h"
#include "serial/Telnet.h"

namespace kelvo {

// How long the server has to answer the Telnet negotiation, and each round
// of line settings.
constexpr uint32_t NegotiationTimeoutMs = 2000;
constexpr uint32_t SettingsTimeoutMs = 2000;
// How long a close waits for the server to end its side of the session.
constexpr uint32_t CloseTimeoutMs = 1000;

class TNetworkSerialDevice : public TSerialDevice {
 public:
  using TStreamFactory = std::function<std::unique_ptr<TNetworkStream>()>;
  explicit TNetworkSerialDevice(TClock& clock, TStreamFactory makeStream = CreateSystemNetworkStream);

  TPortNaming Naming() const override { return pnDevicePath; }
  bool Open(const std::string& devicePath) override;
  bool Close() override;
  bool IsOpen() const override { return FStream && FStream->IsOpen(); }
  bool GetState(TLineSettings& state) override;
  bool SetState(const TLineSettings& state) override;
  bool SetupQueues(uint32_t, uint32_t) override { return IsOpen(); }
  bool SetTimeouts(const TCommTimeouts& timeouts) override;
  bool QueryStatus(uint32_t& inQueue) override;
  bool ReadFile(void* buffer, uint32_t count, uint32_t& read) override;
  bool WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) override;
  bool PurgeInput() override;
  void WaitForInput(TClock& clock, uint32_t ms) override;
  uint32_t WakeLatencyMs(uint32_t) const override { return 0; }
  void WatchStop(const TStopRequest* stop, const std::function<void()>& eachSlice) override {
    FStop = stop;
    FEachSlice = eachSlice;
  }

 private:
  bool Telnet() const { return FPort.Scheme == nsRfc2217; }
  // Takes what has arrived (a bounded amount, so that a flooding server
  // cannot hold the caller), answers the negotiation, and keeps the line's
  // bytes. False once the connection has ended.
  bool Pump();
  bool SendRaw(const std::vector<uint8_t>& bytes);
  // Sends until all is gone, the connection fails, limitMs pass (0: no
  // limit), or a stop request meets a connection that takes nothing; the
  // count sent.
  size_t SendBounded(const std::vector<uint8_t>& wire, uint32_t limitMs, const TStopRequest* stop);
  void ControlRequests(const TLineSettings& state, std::vector<uint8_t>& out) const;
  // Waits, taking what arrives, until done says so or ms pass.
  bool AwaitServer(uint32_t ms, const std::function<bool()>& done);
  bool Negotiate();
  bool ApplySettings(const TLineSettings& state);
  // Why the line settings went unanswered: the connection's end, a stop, or silence.
  bool Unanswered();
  bool Failed(TPortFault fault, std::string text);

  TClock& FClock;
  TStreamFactory FMakeStream;
  std::unique_ptr<TNetworkStream> FStream;
  TNetworkPort FPort;
  TTelnetReader FReader;
  std::vector<uint8_t> FInput;  // the line's bytes not yet read
  size_t FFront = 0;
  bool FEnded = false;  // the server closed the connection
  TLineSettings FState;
  bool FStateSent = false;
  TCommTimeouts FTimeouts;
  const TStopRequest* FStop = nullptr;
  std::function<void()> FEachSlice;
};

// The backend that opens network port names with a network device and every
// other name with local.
std::unique_ptr<TSerialDevice> WithNetworkPorts(std::unique_ptr<TSerialDevice> local, TClock& clock);

}  // namespace kelvo
