#pragma once
// What is said of a run when it has ended: its exit status, and the one line
// that says what failed and why, built from what the run found out, not
// from its log.
#include <atomic>
#include <string>

#include "app/Operations.h"
#include "line/ExitStatus.h"
#include "line/LineContext.h"
#include "serial/SerialDevice.h"

namespace kelvo::line {

// The exit status of one run: a stop that a signal asked for is 128 + its
// number, as the shell expects.
int ExitStatusOf(TOperationResult result, const TLineContext& context);

// The times a run starts again after its port went away and came back.
constexpr unsigned MaxReconnects = 3;

// What a run's diagnostic draws on.
struct TRunFacts {
  std::string Port, File;
  const TPreparedFile* Prepared = nullptr;
  const TRunOutcome* Outcome = nullptr;
  TPortError PortError;
  TPortNaming Naming = pnDevicePath;
  int StopSignal = 0;
  unsigned Reconnects = 0;      // the times the port came back and the run began again
  uint32_t ReturnWaitS = 0;     // how long a port that went away was waited for (0: it was not)
};

// Where a run's port went away: "during the version request", "at flash
// page 74 of 200", "before the restart".
std::string GonePlace(const TRunOutcome& outcome);

// One line for standard error that says what failed and why ("" for a run
// that did all it was asked).
std::string Diagnostic(const TRunFacts& facts);


}  // namespace kelvo::line
