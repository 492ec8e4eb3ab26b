#pragma once
// A serial device whose wait for input is a read that the driver ends when a
// byte arrives: the Win32 serial driver's ReadFile with ReadIntervalTimeout
// and ReadTotalTimeoutMultiplier at MAXDWORD returns as soon as one byte is
// there, or after ReadTotalTimeoutConstant. What such a read takes is kept
// here, in order, ahead of the driver's queue, so that BytesWaiting and Read
// see every byte as if it were still in the driver.
#include <cstdint>
#include <vector>

#include "serial/SerialDevice.h"

namespace kelvo {

// The longest single wait: a stop request and the window's messages are
// looked at between two waits.
constexpr uint32_t ArrivalWaitSliceMs = 50;

class TArrivalReadDevice : public TSerialDevice {
 public:
  // The bytes taken ahead, then the driver's queue.
  bool QueryStatus(uint32_t &inQueue) final;
  // The bytes taken ahead first, then the driver's.
  bool ReadFile(void *buffer, uint32_t count, uint32_t &read) final;
  bool PurgeInput() final;
  // One read of at most ms (and at most a slice) that ends when a byte
  // arrives; a read that fails pauses instead, so that a port gone wrong is
  // not read in a busy loop.
  void WaitForInput(TClock &clock, uint32_t ms) final;
  uint32_t WakeLatencyMs(uint32_t) const final { return 0; }

 protected:
  // What the driver holds; its reads are only ever asked for bytes it holds.
  virtual bool DriverQueue(uint32_t &inQueue) = 0;
  virtual bool DriverRead(void *buffer, uint32_t count, uint32_t &read) = 0;
  virtual bool DriverPurge() = 0;
  // Returns at once with what is there, or as soon as a byte arrives, or
  // with got == 0 after waitMs; false when the read failed.
  virtual bool ReadArriving(uint8_t *buffer, uint32_t capacity, uint32_t waitMs, uint32_t &got) = 0;
  // For Open and Close: nothing of an earlier session is kept.
  void DropAhead();

 private:
  std::vector<uint8_t> Ahead;
  size_t Front = 0;
};

}  // namespace kelvo
