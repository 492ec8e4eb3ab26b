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

  // The line's path now: a new one each time the port comes back from an
  // unplug fault.
  std::string Path() const;
  // PATH made a symbolic link to the line, kept there while the line is up
  // (taken away while an unplug fault holds the port away, made again when
  // it comes back) and removed with the simulator. False, with errno, when
  // it cannot be made.
  bool Link(const std::string& path);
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
  void OpenLine();
  // The port away for the device's unplug time, then a new line under the
  // same link; false when keepGoing said no meanwhile.
  bool Replug(const std::function<bool()>& keepGoing);
  uint64_t WaitUs() const;
  void TakeInput();
  void SendDue();
  TBootLoaderDevice& Device;
  mutable std::mutex DeviceLock;  // the device, while Run serves the line
  TDescriptor MasterEnd;
  TDescriptor SlaveEnd;  // held so the line stays up while hosts open and close it
  std::string SlavePath, LinkPath;
  mutable std::mutex PathLock;  // the path and the link, while the serving thread replugs
  std::atomic<bool> StopFlag{false};
  std::thread Worker;
};

}  // namespace kelvo::sim
