#pragma once
// A station (kelvo upgrade --station ...) on a thread of its own, through the
// real serial code, counting its looks at the port: each look opens a serial
// device of its own. Stop asks it to end and waits for it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "serial/COMSocket.h"
#include "support/TempDir.h"

namespace kelvo::test {

class TStationRun {
 public:
  explicit TStationRun(std::vector<std::string> args) : Context(Out, Err) {
    Context.Stop = &StopAsked;
    Context.MakeSerial = [this] {
      ++Looks;
      return CreateSystemSerialDevice();
    };
    Thread = std::thread([this, args] { Status = cli::RunKelvo(args, Context); });
  }
  ~TStationRun() { Stop(); }
  TStationRun(const TStationRun&) = delete;
  TStationRun& operator=(const TStationRun&) = delete;

  // The station's exit status, once it has ended.
  int Stop() {
    StopAsked.Request();
    if (Thread.joinable()) Thread.join();
    return Status;
  }
  // Waits (up to 10 s) until the station has begun n more looks at its port.
  void WaitForLooks(int n) {
    const int seen = Looks;
    for (int i = 0; i < 1000 && Looks < seen + n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::ostringstream Out, Err;
  cli::TCliContext Context;
  std::atomic<int> Looks{0};

 private:
  TStopRequest StopAsked;
  int Status = -1;
  std::thread Thread;  // last: it starts once everything it uses is there
};

// The records of a results file, its header not counted (0 while there is no file).
inline size_t RecordCount(const std::string& results) {
  return std::filesystem::exists(results) ? SplitLines(ReadFileBytes(results)).size() - 1 : 0u;
}

// Waits (up to seconds) until the results file holds n records.
inline bool WaitForRecords(const std::string& results, size_t n, int seconds = 10) {
  for (int i = 0; i < seconds * 20 && RecordCount(results) < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return RecordCount(results) >= n;
}

}  // namespace kelvo::test
