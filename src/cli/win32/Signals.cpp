#include "cli/Signals.h"

#include <windows.h>

#include <csignal>

namespace kelvo::cli {

namespace {
// The console's handler reaches its run only through these.
TStopRequest* Stop = nullptr;
std::atomic<int>* StopSignal = nullptr;
HANDLE RunEnded = nullptr;

// Windows calls this on a thread of its own.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT: signal = SIGINT; break;
    case CTRL_BREAK_EVENT: signal = SIGBREAK; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: signal = 1; break;  // the console is going away, as SIGHUP on POSIX
    default: return FALSE;
  }
  int none = 0;
  StopSignal->compare_exchange_strong(none, signal);
  Stop->Request();
  // A closing console ends the process once this returns (or after about
  // five seconds): hold it until the run has closed the port.
  if (signal == 1 && RunEnded) WaitForSingleObject(RunEnded, 4500);
  return TRUE;
}
}  // namespace

void InstallStopSignals(TStopRequest& stop, std::atomic<int>& stopSignal) {
  Stop = &stop;
  StopSignal = &stopSignal;
  RunEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void StopSignalsRunEnded() {
  if (RunEnded) SetEvent(RunEnded);
}

}  // namespace kelvo::cli
