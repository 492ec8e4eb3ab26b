#pragma once
// The small interface between TCOMSocket and a serial device: the Win32
// serial calls, their POSIX counterparts, or a device in software.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/StopRequest.h"
#include "serial/PortName.h"

namespace kelvo {

// The line settings TCOMSocket reads and writes, with the meaning of the
// Win32 DCB fields of the same names.
struct TLineSettings {
  uint32_t BaudRate = 0;
  uint8_t ByteSize = 0;
  uint8_t Parity = 0;    // 0 none, 1 odd, 2 even
  uint8_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
  bool fBinary = false;
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  uint8_t fDtrControl = 0;  // 0 off, 1 on, 2 handshake
  bool fDsrSensitivity = false;
  bool fOutX = false;
  bool fInX = false;
  bool fErrorChar = false;
  bool fNull = false;
  uint8_t fRtsControl = 0;  // 0 off, 1 on, 2 handshake, 3 toggle
  bool fAbortOnError = false;
};

struct TCommTimeouts {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
};

// Why the last failed call of a port failed, as the system said it; the
// message log keeps its own fixed lines, the command's diagnostics show this.
enum TPortFault : uint8_t {
  pfNone,
  pfBadName,    // the port text names no port
  pfMissing,    // no such device
  pfDenied,     // no permission
  pfBusy,       // another program holds it
  pfNotSerial,  // the device is no serial line
  pfSettings,   // the driver refused the line settings
  pfOther,
};

struct TPortError {
  TPortFault Fault = pfNone;
  std::string Text;  // the system's words (strerror, FormatMessage)
};

// How long a write may take nothing before a stop request ends it: the
// time-out of a 64-byte piece, 10 ms a byte plus 100 ms.
constexpr uint32_t StalledWriteMs = 64 * 10 + 100;

class TSerialDevice {
 public:
  virtual ~TSerialDevice() = default;
  // How port texts name devices on this backend.
  virtual TPortNaming Naming() const = 0;
  // All or nothing: on failure the device stays closed.
  virtual bool Open(const std::string& devicePath) = 0;
  // On failure the device stays open.
  virtual bool Close() = 0;
  virtual bool IsOpen() const = 0;
  // Settings the driver holds; fields the backend has no counterpart for
  // keep what state held.
  virtual bool GetState(TLineSettings& state) = 0;
  virtual bool SetState(const TLineSettings& state) = 0;
  virtual bool SetupQueues(uint32_t inQueueSize, uint32_t outQueueSize) = 0;
  virtual bool SetTimeouts(const TCommTimeouts& timeouts) = 0;
  // The number of received bytes waiting.
  virtual bool QueryStatus(uint32_t& inQueue) = 0;
  virtual bool ReadFile(void* buffer, uint32_t count, uint32_t& read) = 0;
  // Bounded by the write time-outs; written tells how much went out. A stop
  // request never cuts a write that the line is taking (half a frame would
  // swallow the next request), but ends one that the line has stopped
  // taking for StalledWriteMs (a line that takes nothing would otherwise
  // hold a large page for minutes).
  virtual bool WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) = 0;
  // Discards every received byte waiting to be read.
  virtual bool PurgeInput() = 0;
  // Why the port could not be opened or set up (its state, queues or
  // time-outs), as the last failure of those calls left it.
  virtual const TPortError& LastError() const { return FLastError; }
  // The pause between two looks at the input queue. A backend that can be
  // woken by arriving input may end it early.
  virtual void WaitForInput(TClock& clock, uint32_t ms) { clock.SleepMs(ms); }
  // How late a WaitForInput of ms slices notices bytes that arrive while it
  // waits, the system's scheduling aside: a wait that sleeps notices them up
  // to a slice late, one the driver wakes at once.
  virtual uint32_t WakeLatencyMs(uint32_t ms) const { return ms; }
  // The system has said that the open port went away (a USB adapter pulled,
  // the other end of a pseudo-terminal closed): nothing more will pass.
  // Cleared when the port is opened again.
  virtual bool Gone() const { return FGone; }
  // What the device's own waits in Open and SetState (a network port's
  // connect, negotiation and settings) look at in every slice: the stop
  // request, and eachSlice, which lets the host's pending messages run (a
  // window stays alive and sees Esc while a port opens). A serial line's
  // driver answers at once and has no such waits.
  virtual void WatchStop(const TStopRequest* /*stop*/, const std::function<void()>& /*eachSlice*/) {}

 protected:
  // Returns false, for the failing call to return.
  bool Fail(TPortFault fault, std::string text) {
    FLastError = {fault, std::move(text)};
    return false;
  }
  // For a call that failed in a way that says the port went away.
  bool Vanished() {
    FGone = true;
    return false;
  }
  void Opened() { FGone = false; }

 private:
  TPortError FLastError;
  bool FGone = false;
};

// The backend of this platform.
std::unique_ptr<TSerialDevice> CreateSystemSerialDevice();

}  // namespace kelvo
