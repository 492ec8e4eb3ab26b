#pragma once
// Runs a TBootLoaderDevice on a pseudo-terminal: host programs open the slave
// path as their serial port.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/posix/Descriptor.h"
#include "sim/BootLoaderDevice.h"

namespace kelvo::sim {

class TPtySimulator {
 public:
  // Opens the pseudo-terminal; throws std::runtime_error when it cannot.
  explicit TPtySimulator(TBootLoaderDevice& device);
  ~TPtySimulator();
  TPtySimulator(const TPtySimulator&) = delete;
  TPtySimulator& operator=(const TPtySimulator&) = delete;

  const std::string& Path() const { return SlavePath; }
  // Serves the line until keepGoing (asked at least every 50 ms, on the
  // serving thread) says no, or the device hangs up.
  void Run(const std::function<bool()>& keepGoing);
  // Run on a thread of its own, for tests; Stop joins it.
  void Start(bool exitOnRestart = false);
  void Stop();
  // The speed the host has set on the line.
  uint32_t LineSpeed() const;
  // The device as it is now, copied under the lock its serving thread holds
  // while it works: what a test reads while the line is being served.
  TBootLoaderDevice Snapshot() const;

 private:
  void HangUp();
  uint64_t WaitUs() const;
  void TakeInput();
  void SendDue();
  TBootLoaderDevice& Device;
  mutable std::mutex DeviceLock;  // the device, while Run serves the line
  TDescriptor MasterEnd;
  TDescriptor SlaveEnd;  // held so the line stays up while hosts open and close it
  std::string SlavePath;
  std::atomic<bool> StopFlag{false};
  std::thread Worker;
};

}  // namespace kelvo::sim
