#pragma once
// Other programs: one run to its end for what it prints (a value a board
// gets, measured at the fixture), bounded in time and by the stop request;
// and this process's id, and whether another process still runs, for the
// reservations a process holds.
#include <cstdint>
#include <string>
#include <vector>

#include "base/StopRequest.h"

namespace kelvo {

struct TProgramRun {
  bool Started = false;   // false: it could not be started (Reason says why)
  bool TimedOut = false;  // killed at the time-out
  bool Stopped = false;   // killed at the stop request
  int ExitCode = -1;      // its exit status once it ended by itself (-1: by a signal)
  std::string Output;     // its standard output, at most MaxProgramOutput bytes
  std::string Reason;
};

constexpr size_t MaxProgramOutput = 1 << 20;

// argv[0] (looked up on the PATH when it has no folder) with the rest as its
// arguments; its standard input is empty, its standard error this process's
// own. Killed (with what it started) once it has run timeoutMs, or at the
// stop request.
TProgramRun RunProgram(const std::vector<std::string>& argv, uint32_t timeoutMs, const TStopRequest* stop);

uint64_t ThisProcessId();
// Whether the process pid runs now on this computer.
bool ProcessRuns(uint64_t pid);

// Whether the process that holds something as holder ("NAME/PID", on this
// computer, prefix being "NAME/") has ended: it is not this process, and no
// process of that id runs. One whose id cannot be read is taken to run.
inline bool HolderEnded(const std::string& prefix, const std::string& holder) {
  if (holder.size() <= prefix.size() || holder.compare(0, prefix.size(), prefix) != 0) return false;
  uint64_t pid = 0;
  for (size_t i = prefix.size(); i < holder.size(); ++i) {
    const char c = holder[i];
    if (c < '0' || c > '9' || pid > (UINT64_MAX - 9) / 10) return false;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  return pid != ThisProcessId() && !ProcessRuns(pid);
}

}  // namespace kelvo
