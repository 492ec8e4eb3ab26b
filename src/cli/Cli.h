#pragma once
// kelvo: the tool's two operations from a shell, and tools for .fw files and
// font sheets. The operations are the very ones the window runs.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <istream>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/FileAccess.h"
#include "base/StopRequest.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialDevice.h"
#include "signing/TrustPolicy.h"

namespace kelvo::cli {

enum TExitStatus : int {
  esOk = 0,
  esInternal = 1,
  esUsage = 2,
  esFile = 3,
  esPort = 4,
  esNoAnswer = 5,
  esIncompatible = 6,
  esTransfer = 7,
  esDamagedFirmware = 8,
  esStopped = 9,
  esRecords = 10,  // a record, log or trace could not be written
  esUntrusted = 11,  // under a trust policy, the file's signature was missing or refused
  esNoValues = 12,   // a board's own values could not be had; it was not touched
};

struct TCliContext {
  TCliContext(std::ostream& out, std::ostream& err, bool errIsTerminal = false)
      : Out(out), Err(err), ErrIsTerminal(errIsTerminal) {}
  std::ostream& Out;
  std::ostream& Err;
  bool ErrIsTerminal = false;
  int TerminalWidth = 80;  // columns of the terminal standard error goes to
  bool TerminalSequences = true;  // it draws with escape sequences (else plain redraws)
  bool OutIsTerminal = true;  // standard output shares the terminal: log lines end the progress line
  std::function<std::unique_ptr<TSerialDevice>()> MakeSerial = CreateSystemSerialDevice;
  TClock* Clock = &SystemClock();
  // Asked by upgrade and fonts before every page and during every wait.
  const TStopRequest* Stop = nullptr;
  // The signal that made the request, if one did: a run it stopped exits
  // 128 + its number, as the shell expects of a signal.
  const std::atomic<int>* StopSignal = nullptr;
  std::function<void(std::vector<TPortDetails>&)> ListPortDetails;  // the system's by default
  // How long a results file that another program has locked is waited for.
  uint32_t RecordLockWaitMs = FileLockWaitMs;
  // The process's environment (KELVO_RESULTS_PASSWORD).
  std::function<std::string(const char*)> Environment = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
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

// args without the program name. Returns the exit status.
int RunKelvo(const std::vector<std::string>& args, TCliContext& context);

// args checked as RunKelvo checks them before it reads or touches anything:
// esOk, or esUsage with the words RunKelvo would say (without "kelvo: ").
int CheckKelvo(const std::vector<std::string>& args, TCliContext& context, std::string& error);

}  // namespace kelvo::cli
