#pragma once
#include <termios.h>

#include "base/posix/Descriptor.h"
#include "serial/SerialDevice.h"
#include "serial/posix/LowLatency.h"

namespace kelvo {

// A serial line on POSIX: the device path opened non-blocking without
// becoming the controlling terminal, for exclusive use, set fully raw.
class TPosixSerialDevice : public TSerialDevice {
 public:
  // ioctl: the system's, or a test's for the driver's latency flags.
  explicit TPosixSerialDevice(TIoctl ioctl = SystemIoctl) : Ioctl(std::move(ioctl)) {}
  ~TPosixSerialDevice() override;
  TPosixSerialDevice(const TPosixSerialDevice&) = delete;
  TPosixSerialDevice& operator=(const TPosixSerialDevice&) = delete;

  TPortNaming Naming() const override { return pnDevicePath; }
  bool Open(const std::string& devicePath) override;
  bool Close() override;
  bool IsOpen() const override { return Port.IsOpen(); }
  bool GetState(TLineSettings& state) override;
  bool SetState(const TLineSettings& state) override;
  bool SetupQueues(uint32_t inQueueSize, uint32_t outQueueSize) override;
  bool SetTimeouts(const TCommTimeouts& timeouts) override;
  bool QueryStatus(uint32_t& inQueue) override;
  bool ReadFile(void* buffer, uint32_t count, uint32_t& read) override;
  bool WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) override;
  bool PurgeInput() override;
  void WaitForInput(TClock& clock, uint32_t ms) override;
  // poll() wakes on the first byte; the rest of a reply is looked for each millisecond.
  uint32_t WakeLatencyMs(uint32_t) const override { return 1; }

 private:
  // Waits a slice for room to write, never past deadline; false when the
  // deadline has passed or the line failed.
  bool WaitForRoom(uint64_t deadline);
  // When a write of count bytes must have ended, by the write time-outs.
  uint64_t WriteDeadline(uint32_t count) const;
  // A write the line refused with error: it ends, reporting what went out.
  bool WriteFailed(int error);
  // Settings the line refused with error: false, and the port gone when the
  // error says so.
  bool SettingsFailed(int error);
  bool SetModemLine(int line, bool on);
  TIoctl Ioctl;
  TLatencyRequest Latency;
  TDescriptor Port;
  int Fd() const { return Port.Get(); }
  termios Settings{};
  TCommTimeouts Timeouts;
};

// The speed constant of a baud rate, or B0 when there is none.
speed_t SpeedConstant(uint32_t baud);
// The baud rate of a speed constant, or 0.
uint32_t SpeedValue(speed_t speed);

}  // namespace kelvo
