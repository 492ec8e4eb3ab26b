#pragma once
// The shell's ways of asking a command to stop, turned into a stop request so
// that an upgrade ends through its closing steps (its last line, the port
// closed and its exclusive use given up) instead of being cut off.
#include <atomic>

#include "base/StopRequest.h"

namespace kelvo::cli {

// SIGINT, SIGTERM and SIGHUP (on Windows the console's Ctrl-C, Ctrl-Break
// and close) request the stop, unless the process was started with the
// signal ignored (nohup, a shell's background job), which stays so; stopSignal keeps the number of the first one
// (Ctrl-C counts as SIGINT, Ctrl-Break as SIGBREAK, a closed console as
// SIGHUP). A closed standard output is no reason to end a transfer halfway:
// SIGPIPE is ignored. Both objects must outlive the process's run.
void InstallStopSignals(TStopRequest& stop, std::atomic<int>& stopSignal);

// The run has ended through its closing steps: a console being closed may
// let the process go now.
void StopSignalsRunEnded();

}  // namespace kelvo::cli
