#include <windows.h>

#include <algorithm>
#include <string>

#include "base/win32/Handle.h"
#include "serial/ArrivalReads.h"
#include "serial/NetworkSerialDevice.h"

namespace kelvo {

namespace {

constexpr DWORD WritePiece = 64;

// The Win32 serial calls, synchronous, on a COM port opened unshared. The
// wait for input is a read that the driver ends when a byte arrives: no looks
// at the queue in between, and no finer system timer needed.
class TWin32SerialDevice : public TArrivalReadDevice {
 public:
  TWin32SerialDevice() = default;
  ~TWin32SerialDevice() override = default;
  TWin32SerialDevice(const TWin32SerialDevice &) = delete;
  TWin32SerialDevice &operator=(const TWin32SerialDevice &) = delete;

  TPortNaming Naming() const override { return pnComNumber; }

  bool Open(const std::string &devicePath) override {
    if (Port.IsOpen()) return false;
    HANDLE h = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A COM port that another program holds answers "access denied".
      return Fail(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND     ? pfMissing
                  : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? pfBusy
                                                                                     : pfOther,
                  Win32ErrorText(error));
    }
    Port.Reset(h);
    Opened();
    DropAhead();
    WaitConstant = 0;
    return true;
  }

  bool Close() override {
    if (!Port.IsOpen()) return true;
    if (!Port.Close()) return false;
    DropAhead();
    return true;
  }

  bool IsOpen() const override { return Port.IsOpen(); }

  bool GetState(TLineSettings &state) override {
    Dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(Port.Get(), &Dcb))
      return Fail(GetLastError() == ERROR_INVALID_FUNCTION ? pfNotSerial : pfSettings, Win32ErrorText(GetLastError()));
    state.BaudRate = Dcb.BaudRate;
    state.ByteSize = Dcb.ByteSize;
    state.Parity = Dcb.Parity;
    state.StopBits = Dcb.StopBits;
    state.fBinary = Dcb.fBinary;
    state.fOutxCtsFlow = Dcb.fOutxCtsFlow;
    state.fOutxDsrFlow = Dcb.fOutxDsrFlow;
    state.fDtrControl = static_cast<uint8_t>(Dcb.fDtrControl);
    state.fDsrSensitivity = Dcb.fDsrSensitivity;
    state.fOutX = Dcb.fOutX;
    state.fInX = Dcb.fInX;
    state.fErrorChar = Dcb.fErrorChar;
    state.fNull = Dcb.fNull;
    state.fRtsControl = static_cast<uint8_t>(Dcb.fRtsControl);
    state.fAbortOnError = Dcb.fAbortOnError;
    return true;
  }

  // Every DCB field not named here keeps the value GetCommState read.
  bool SetState(const TLineSettings &state) override {
    Dcb.BaudRate = state.BaudRate;
    Dcb.ByteSize = state.ByteSize;
    Dcb.Parity = state.Parity;
    Dcb.StopBits = state.StopBits;
    Dcb.fBinary = state.fBinary;
    Dcb.fOutxCtsFlow = state.fOutxCtsFlow;
    Dcb.fOutxDsrFlow = state.fOutxDsrFlow;
    Dcb.fDtrControl = state.fDtrControl;
    Dcb.fDsrSensitivity = state.fDsrSensitivity;
    Dcb.fOutX = state.fOutX;
    Dcb.fInX = state.fInX;
    Dcb.fErrorChar = state.fErrorChar;
    Dcb.fNull = state.fNull;
    Dcb.fRtsControl = state.fRtsControl;
    Dcb.fAbortOnError = state.fAbortOnError;
    if (SetCommState(Port.Get(), &Dcb)) return true;
    const DWORD error = GetLastError();
    NoteGone(error);
    return Fail(pfSettings, Win32ErrorText(error));
  }

  bool SetupQueues(uint32_t inQueueSize, uint32_t outQueueSize) override {
    return SetupComm(Port.Get(), inQueueSize, outQueueSize) || Fail(pfSettings, Win32ErrorText(GetLastError()));
  }

  bool SetTimeouts(const TCommTimeouts &t) override {
    COMMTIMEOUTS timeouts{t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                          t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
    if (!SetCommTimeouts(Port.Get(), &timeouts)) return Fail(pfSettings, Win32ErrorText(GetLastError()));
    Timeouts = timeouts;
    WaitConstant = 0;
    return true;
  }

  // Written in pieces, so that a write that the line does not take ends
  // within one piece's time-out (10 ms a byte plus 100 ms, StalledWriteMs)
  // rather than the whole page's. A line that takes the bytes costs a few
  // more calls, and its write goes on whole: a stop request never cuts it.
  bool WriteFile(const void *buffer, uint32_t count, uint32_t &written, const TStopRequest *) override {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    written = 0;
    while (written < count) {
      const DWORD piece = count - written < WritePiece ? count - written : WritePiece;
      DWORD put = 0;
      const BOOL ok = ::WriteFile(Port.Get(), bytes + written, piece, &put, nullptr);
      written += put;
      if (!ok) {
        NoteGone(GetLastError());
        return written > 0;
      }
      if (put < piece) return true;  // the write time-out passed: report what went out
    }
    return true;
  }

 protected:
  // The error flags ClearCommError reports (and clears) are of no use here.
  // When the call fails the COMSTAT may be left untouched: nothing is taken
  // from it.
  bool DriverQueue(uint32_t &inQueue) override {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(Port.Get(), &errors, &status)) {
      NoteGone(GetLastError());
      return false;
    }
    inQueue = status.cbInQue;
    return true;
  }

  // Asked only for bytes the driver holds, which the waits' time-outs
  // return at once as the caller's would.
  bool DriverRead(void *buffer, uint32_t count, uint32_t &read) override {
    DWORD got = 0;
    const BOOL ok = ::ReadFile(Port.Get(), buffer, count, &got, nullptr);
    read = got;
    return ok;
  }

  bool DriverPurge() override { return PurgeComm(Port.Get(), PURGE_RXCLEAR); }

  // The read time-outs of a wait, set only when the wait's length changes;
  // the write time-outs stay the caller's.
  bool ReadArriving(uint8_t *buffer, uint32_t capacity, uint32_t waitMs, uint32_t &got) override {
    got = 0;
    if (WaitConstant != waitMs) {
      COMMTIMEOUTS wait = Timeouts;
      wait.ReadIntervalTimeout = MAXDWORD;
      wait.ReadTotalTimeoutMultiplier = MAXDWORD;
      wait.ReadTotalTimeoutConstant = waitMs;
      if (!SetCommTimeouts(Port.Get(), &wait)) return false;
      WaitConstant = waitMs;
    }
    // One byte: Windows ends such a read at the first byte whatever the
    // count, but Wine only once the count has come (or at the time-out).
    // The rest of a reply stays in the driver's queue, where QueryStatus
    // counts it and ReadFile takes it.
    DWORD n = 0;
    const BOOL ok = ::ReadFile(Port.Get(), buffer, std::min<DWORD>(capacity, 1), &n, nullptr);
    got = n;
    return ok;
  }

 private:
  // The errors a removed USB serial device gives (and Wine for a COM port
  // whose pseudo-terminal closed: ERROR_NOT_READY, 21): the port went away.
  void NoteGone(DWORD error) {
    switch (error) {
      case ERROR_NOT_READY:
      case ERROR_BAD_COMMAND:
      case ERROR_DEVICE_REMOVED:
      case ERROR_DEVICE_NOT_CONNECTED:
      case ERROR_GEN_FAILURE:
      case ERROR_OPERATION_ABORTED:
      case ERROR_ACCESS_DENIED:
      case ERROR_FILE_NOT_FOUND:
      case ERROR_INVALID_HANDLE: Vanished(); break;
      default: break;
    }
  }

  THandle Port;
  DCB Dcb{};
  COMMTIMEOUTS Timeouts{};
  DWORD WaitConstant = 0;  // the wait's read time-outs are set for this length;
                           // 0: the caller's are
};

}  // namespace

// Network port names are served beside the platform's serial lines.
std::unique_ptr<TSerialDevice> CreateSystemSerialDevice() {
  return WithNetworkPorts(std::make_unique<TWin32SerialDevice>(), SystemClock());
}

}  // namespace kelvo
