#include "base/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "base/SystemError.h"
#include "base/posix/Descriptor.h"

extern char** environ;

namespace kelvo {

namespace {

constexpr int SliceMs = 50;

// The child's standard input and output, set before it runs; it leads a
// process group of its own, so that a time-out kills what it started too.
struct TSpawnSetup {
  TSpawnSetup() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attributes);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attributes);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attributes;
};

// Reads what the child prints until it closes its output, the time is up or
// the stop request; false when it was cut off (run says why).
bool ReadOutput(int fd, uint32_t timeoutMs, const TStopRequest* stop, TProgramRun& run) {
  const auto start = std::chrono::steady_clock::now();
  char chunk[4096];
  for (;;) {
    if (StopRequested(stop)) return !(run.Stopped = true);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= timeoutMs) return !(run.TimedOut = true);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(SliceMs, timeoutMs - elapsed)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    run.Output.append(chunk, static_cast<size_t>(std::min<size_t>(got, MaxProgramOutput - run.Output.size())));
  }
}

}  // namespace

TProgramRun RunProgram(const std::vector<std::string>& argv, uint32_t timeoutMs, const TStopRequest* stop) {
  TProgramRun run;
  if (argv.empty()) {
    run.Reason = "no program is named";
    return run;
  }
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    run.Reason = ErrnoText(errno);
    return run;
  }
  const TDescriptor reading(pipeEnds[0]);
  TDescriptor writing(pipeEnds[1]);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  TSpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.Actions, writing.Get(), 1);
  posix_spawnattr_setpgroup(&setup.Attributes, 0);
  posix_spawnattr_setflags(&setup.Attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &setup.Actions, &setup.Attributes, args.data(), environ);
  writing.Close();
  if (spawned != 0) {
    run.Reason = ErrnoText(spawned);
    return run;
  }
  run.Started = true;
  if (!ReadOutput(reading.Get(), timeoutMs, stop, run)) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!run.TimedOut && !run.Stopped && WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  return run;
}

uint64_t ThisProcessId() { return static_cast<uint64_t>(::getpid()); }

bool ProcessRuns(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process that ended but that its parent has not reaped yet (a zombie:
  // "Z" after the name in /proc) runs no more; without /proc it counts as running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t name = text.rfind(')');
  return name == std::string::npos || name + 2 >= text.size() || text[name + 2] != 'Z';
}

}  // namespace kelvo
