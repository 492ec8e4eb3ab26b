#pragma once
// What the line's engine is given of the world: its serial devices, its
// clock, the stop request, a way to start threads, and where a station's
// scans come from. Every front end fills one in; tests give their own.
#include <atomic>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "base/StopRequest.h"
#include "serial/SerialDevice.h"
#include "signing/TrustPolicy.h"

namespace kelvo::line {

struct TLineContext {
  std::function<std::unique_ptr<TSerialDevice>()> MakeSerial = CreateSystemSerialDevice;
  TClock* Clock = &SystemClock();
  // Asked by upgrade and fonts before every page and during every wait.
  const TStopRequest* Stop = nullptr;
  // The signal that made the request, if one did: a run it stopped exits
  // 128 + its number, as the shell expects of a signal.
  const std::atomic<int>* StopSignal = nullptr;
  // Where a station reads its boards' scans (--board-from-stdin).
  std::istream* In = nullptr;
  // The system-wide trust file (the system's place by default).
  std::string TrustFile = SystemTrustFile();
  // Starts a thread for one port's run; std::system_error when the system
  // will not (a limit on processes), as std::thread does.
  std::function<std::thread(std::function<void()>)> StartThread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

}  // namespace kelvo::line
