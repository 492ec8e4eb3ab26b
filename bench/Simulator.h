#pragma once
// kelvo-sim as a process of its own on a fresh pseudo-terminal, for the
// benchmarks: started with the given options, its port read from its first
// line, and stopped when this object goes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct TSimulatorProcess {
  TSimulatorProcess(const std::string& sim, const std::vector<std::string>& options) {
    int fds[2];
    if (pipe(fds) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char*> argv{const_cast<char*>(sim.c_str())};
      for (const std::string& o : options) argv.push_back(const_cast<char*>(o.c_str()));
      argv.push_back(nullptr);
      execv(sim.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    char path[256] = {};
    const ssize_t n = read(fds[0], path, sizeof path - 1);
    close(fds[0]);
    if (n > 0) Port = std::string(path, static_cast<size_t>(n)).substr(0, std::string(path).find('\n'));
  }
  ~TSimulatorProcess() {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
  }
  TSimulatorProcess(const TSimulatorProcess&) = delete;
  TSimulatorProcess& operator=(const TSimulatorProcess&) = delete;
  pid_t Pid = -1;
  std::string Port;
};
