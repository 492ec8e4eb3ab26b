#pragma once
// TCOMSocket: one serial port, opened by its name, set to fixed line settings
// at a chosen speed, then used with synchronous writes, reads that take only
// what has arrived, and a polling wait. Every operation reports through its
// result; nothing raises.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/StopRequest.h"
#include "serial/SerialDevice.h"

namespace kelvo {

class TCOMSocket {
 public:
  // The platform's serial device and clock.
  TCOMSocket();
  TCOMSocket(std::unique_ptr<TSerialDevice> device, TClock& clock);
  ~TCOMSocket();
  TCOMSocket(const TCOMSocket&) = delete;
  TCOMSocket& operator=(const TCOMSocket&) = delete;

  // "COM<n>" (Windows) or an absolute device path (POSIX), or on either a
  // network port ("rfc2217://HOST:PORT", "tcp://HOST:PORT"); refused while
  // open.
  bool SetPort(const std::string& portText);
  bool Open();
  bool Close();
  bool GetState();
  bool SetState();
  bool SetTimeouts();
  bool SetupQueues();
  bool QueryStatus();
  uint32_t BytesInQueue();
  // At most count bytes, never more than are waiting; never waits.
  uint32_t Read(void* buffer, uint32_t count);
  // Bounded by the write time-outs. A stop request ends it early, with the
  // count that went out, only where the line has stopped taking bytes.
  uint32_t Write(const void* buffer, uint32_t count, const TStopRequest* stop = nullptr);
  // True once at least count bytes are waiting, false when the time-out
  // passes first (within a poll interval after it; the queue is looked at
  // once more then) or a stop request is made. Looks at the queue (and the request) at least once per poll
  // interval: a backend that input can wake (a pseudo-terminal's poll,
  // Win32's reads that end on arrival) looks again as soon as bytes come.
  // Reads nothing from the caller's point of view.
  // How late a WaitForData polling every pollMs notices what arrives.
  uint32_t WakeLatencyMs(uint32_t pollMs) const { return FDevice->WakeLatencyMs(pollMs); }
  bool WaitForData(uint32_t count, uint32_t timeoutMs, uint32_t* elapsedMs = nullptr, uint32_t pollMs = 10,
                   const TStopRequest* stop = nullptr);
  // Discards the received bytes waiting, so that what is read next came after.
  bool PurgeInput();
  // The stop request that ends the device's own waits while it opens or
  // sets the line (a network port's connect and settings), and what runs in
  // each slice of them; the caller's to keep for as long as it is watched.
  void WatchStop(const TStopRequest* stop, const std::function<void()>& eachSlice = {}) {
    FDevice->WatchStop(stop, eachSlice);
  }
  // SetPort, Open, then 8N1 at baud with no flow control, DTR and RTS off.
  // A speed of 0 is refused before anything is opened.
  bool Connect(const std::string& portText, uint32_t baud);
  // The open port at another speed, held throughout: nobody else can take
  // the port between two speeds, as they could between a close and an open.
  // A speed of 0 is refused.
  bool ChangeBaudRate(uint32_t baud);
  // The speed of the settings last read from the driver.
  uint32_t CurrentBaudRate() const { return FState.BaudRate; }

  bool IsOpen() const { return FDevice->IsOpen(); }
  // The system said the open port went away: waits end at once.
  bool Gone() const { return FDevice->Gone(); }
  TPortNaming Naming() const { return FDevice->Naming(); }
  int32_t PortNumber() const { return FPortNumber; }
  const std::string& DevicePath() const { return FDevicePath; }
  const TLineSettings& State() const { return FState; }
  const TCommTimeouts& Timeouts() const { return FTimeouts; }
  // Why the last Connect (or Open) failed, as the system said it.
  TPortError LastError() const;
  // The clock of the waits, for pauses that belong with them.
  TClock& Clock() { return FClock; }

 private:
  std::unique_ptr<TSerialDevice> FDevice;
  TClock& FClock;
  int32_t FPortNumber = 0;
  std::string FDevicePath;
  TLineSettings FState;
  TCommTimeouts FTimeouts;
  uint32_t FInQueueSize = 0;
  uint32_t FOutQueueSize = 0;
  uint32_t FInQueue = 0;
  TPortError FRefusal;  // a port text or speed refused here, before the device is asked
};

}  // namespace kelvo
