/*
 * Writes one ser2net YAML entry per given pseudo-terminal path into a fresh temp folder, each on
 * its own consecutive loopback port, then forks and execs ser2net on that file and polls
 * /proc/net/tcp for up to about 5 s (200 × 25 ms). Urls and Ports match the paths by index and
 * stay empty if the folder cannot be made.
 */
#pragma once
// ser2net as a process of its own, on 127.0.0.1 in front of pseudo-terminals
// (one connection each, RFC 2217, replies sent at once), for the benchmarks;
// stopped when this object goes.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

struct TSer2netProcess {
  explicit TSer2netProcess(const std::vector<std::string>& ptys) {
    // Pid 12345 gives base 32345, so the ports run upward from there, one per path.
    const uint16_t base = static_cast<uint16_t>(20000 + getpid() % 20000);
    char dir[] = "/tmp/kelvo-bench-XXXXXX";
    if (!mkdtemp(dir)) return;
    Folder = dir;
    std::ofstream yaml(Folder + "/ser2net.yaml");
    for (size_t i = 0; i < ptys.size(); ++i) {
      const uint16_t port = static_cast<uint16_t>(base + i);
      yaml << "connection: &c" << i << "\n  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," << port
           << "\n  connector: serialdev," << ptys[i] << ",9600n81,local\n  options:\n    chardelay: false\n";
      Urls.push_back("rfc2217://127.0.0.1:" + std::to_string(port));
      Ports.push_back(port);
    }
    yaml.close();
    Pid = fork();
    if (Pid == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      const std::string config = Folder + "/ser2net.yaml", pid = Folder + "/pid";
      execlp("ser2net", "ser2net", "-n", "-c", config.c_str(), "-P", pid.c_str(), nullptr);
      // Reached only if exec fails; _exit keeps the child from running the parent's destructors.
      _exit(127);
    }
    // Ready once its last port listens.
    for (int i = 0; i < 200 && !Listening(Ports.empty() ? 0 : Ports.back()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~TSer2netProcess() {
    if (Pid > 0) {
      // The child is reaped before its folder, which holds the config and pid file, is removed.
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
    if (!Folder.empty()) std::system(("rm -rf '" + Folder + "'").c_str());
  }
  TSer2netProcess(const TSer2netProcess&) = delete;
  TSer2netProcess& operator=(const TSer2netProcess&) = delete;

  static bool Listening(uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    char hex[8];
    // Port 32345 gives ":7E59", which counts only beside a zero remote address and state 0A, a
    // listening socket.
    std::snprintf(hex, sizeof hex, ":%04X", port);
    for (std::string line; std::getline(tcp, line);)
      if (line.find(std::string(hex) + " 00000000:0000 0A") != std::string::npos) return true;
    return false;
  }

  pid_t Pid = -1;
  std::string Folder;
  std::vector<std::string> Urls;
  std::vector<uint16_t> Ports;
};
