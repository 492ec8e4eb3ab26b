#pragma once
// A serial device whose other end is a TBootLoaderDevice, in virtual time:
// the engine's 300 attempts of 3 s each take milliseconds.
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "serial/SerialDevice.h"
#include "sim/BootLoaderDevice.h"

namespace kelvo::sim {

class TVirtualSerialDevice : public TSerialDevice {
 public:
  TVirtualSerialDevice(TBootLoaderDevice& device, TClock& clock, TPortNaming naming = pnComNumber);

  TPortNaming Naming() const override { return FNaming; }
  bool Open(const std::string& devicePath) override;
  bool Close() override;
  bool IsOpen() const override { return FOpen; }
  bool GetState(TLineSettings& state) override;
  bool SetState(const TLineSettings& state) override;
  bool SetupQueues(uint32_t inQueueSize, uint32_t outQueueSize) override;
  bool SetTimeouts(const TCommTimeouts& timeouts) override;
  bool QueryStatus(uint32_t& inQueue) override;
  bool ReadFile(void* buffer, uint32_t count, uint32_t& read) override;
  bool WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) override;
  bool PurgeInput() override;

  // Bytes that arrive at once, as if the device had sent them.
  void Inject(const std::vector<uint8_t>& bytes);

  // What the test controls and observes.
  std::set<std::string> Paths{"\\\\.\\COM3"};  // devices that exist
  std::set<uint32_t> RefusedBauds{0};          // speeds the driver refuses
  uint32_t WriteLimit = UINT32_MAX;            // a write takes at most this much
  uint32_t WriteStallMs = 0;                   // a short write first waits this long, as a stuck line would
  // Writes last their wire time at the line's speed, the bytes reaching the
  // device as they go (a test can act in the middle of one); otherwise a
  // write takes no time.
  bool WritesTakeWireTime = false;
  bool InWrite = false;                        // a write is under way
  // How much later than its bytes a write call returns (a busy host, an
  // emulated system, a driver that holds the caller); none when not given.
  std::function<uint32_t()> WriteReturnsLateMs;
  std::vector<uint8_t> StaleAtOpen;            // waiting in the queue right after every open
  uint32_t PurgedBytes = 0;
  bool CloseFails = false;
  bool HeldElsewhere = false;                  // another program has the port
  bool Unplugged = false;                      // the port went away: every call fails, the system says why
  uint32_t UnplugAtBaud = 0;                   // the port goes away when the line is first set to this speed
  std::function<bool()> Present;               // when given, whether the port is there to be opened now (also after Unplugged)
  uint32_t SystemCalls = 0;
  uint32_t Opens = 0;
  std::string OpenedPath;
  std::vector<uint8_t> Written;  // everything the host wrote, in order
  TLineSettings Line;            // what the driver holds
  TCommTimeouts Timeouts;
  uint32_t InQueueSize = 0, OutQueueSize = 0;

 private:
  uint64_t NowUs();
  TBootLoaderDevice& Device;
  TClock& Clock;
  TPortNaming FNaming;
  bool FOpen = false;
  std::deque<uint8_t> Input;
  uint32_t LastTick = 0;
  uint64_t ElapsedUs = 0;
};

}  // namespace kelvo::sim
