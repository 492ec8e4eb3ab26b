#include "cli/Signals.h"

#include <signal.h>

#include <initializer_list>

namespace kelvo::cli {

namespace {
// A signal handler reaches its run only through these.
TStopRequest* Stop = nullptr;
std::atomic<int>* StopSignal = nullptr;

void OnStopSignal(int signal) {
  int none = 0;
  StopSignal->compare_exchange_strong(none, signal);
  Stop->Request();
}
}  // namespace

void InstallStopSignals(TStopRequest& stop, std::atomic<int>& stopSignal) {
  static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
  Stop = &stop;
  StopSignal = &stopSignal;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait interrupted by the signal looks at the request at once.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored when the process started stays ignored: nohup's
    // SIGHUP, a background job's SIGINT.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void StopSignalsRunEnded() {}

}  // namespace kelvo::cli
