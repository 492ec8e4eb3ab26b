// A 256 KiB transfer in 256-byte pages into kelvo-sim with line-rate
// emulation, at 115200 and 1,000,000 baud, by the Linux build and, with
// --windows, by the Windows build under Wine beside it in the same run.
// Efficiency is the wire time of every frame, page and reply over the
// measured time; the CPU share is the tool's own CPU time (the simulator runs
// as another process) over the wall time. Under Wine the wineserver's CPU,
// which serves every serial call of the Windows build, is shown beside it.
//
// With --network each build also sends it over rfc2217:// to ser2net on
// loopback in front of a fresh simulator, and the ratio to the local
// pseudo-terminal is shown; with --many N, N such transfers at once (N
// simulators behind one ser2net) by the Linux build, against one.
//
// The same program, built for Windows, is the client Wine runs:
//   bench_transfer.exe --client PORT BAUD   prints "WALL CPU OK"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Text.h"
#include "protocol/PageTransfer.h"
#include "serial/COMSocket.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <memory>
#include <thread>

#include "Ser2net.h"
#include "Simulator.h"
#endif

using namespace kelvo;

namespace {

constexpr uint32_t Pages = 1024, PageSize = 256;

double CpuSeconds() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& t) {
    return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

struct TFigures {
  bool Ok = false;
  std::string Why;  // what failed, when it did
  double Wall = 0;
  double Cpu = 0;        // the tool's own
  double HelperCpu = 0;  // the wineserver's, for the Windows build
};

// The measured part: connect, send the 256 KiB, close.
TFigures Transfer(const std::string& port, uint32_t baud) {
  TFigures figures;
  TCOMSocket socket;
  TQuietObserver quiet;
  if (port.empty()) {
    figures.Why = "the simulator gave no port";
    return figures;
  }
  if (!socket.Connect(port, baud)) {
    figures.Why = "cannot open " + port + ": " + socket.LastError().Text;
    return figures;
  }
  TByteBuffer data(std::vector<uint8_t>(Pages * PageSize, 0x5A));
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const TTransferOutcome sent = SendPages(socket, quiet, tmFlash, PageSize, 0, data);
  figures.Ok = sent.Result == trCompleted;
  if (!figures.Ok) figures.Why = "the transfer ended at page " + std::to_string(sent.Page + 1) + " of " + std::to_string(Pages);
  figures.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  figures.Cpu = CpuSeconds() - cpu0;
  socket.Close();
  return figures;
}

#if !defined(_WIN32)

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// kelvo-sim on a fresh pseudo-terminal. KELVO_BENCH_NO_LINE_RATE measures
// the round trip alone (replies at once).
struct TSimulator : TSimulatorProcess {
  explicit TSimulator(const std::string& sim)
      : TSimulatorProcess(sim, {getenv("KELVO_BENCH_NO_LINE_RATE") ? "--exit-on-restart" : "--line-rate", "--flash",
                                "256x2048"}) {}
};

// CPU seconds a process has used so far (from /proc), 0 when it is not there.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t WineserverPid() {
  FILE* pipe = popen("pgrep -o -x wineserver64 || pgrep -o -x wineserver", "r");
  if (!pipe) return -1;
  int pid = -1;
  if (std::fscanf(pipe, "%d", &pid) != 1) pid = -1;
  pclose(pipe);
  return pid;
}

// The Windows build's client under Wine, on COM7 mapped to the simulator.
// A network port is passed as it is.
TFigures WindowsTransfer(const std::string& exe, const std::string& prefix, const std::string& port, uint32_t baud) {
  TFigures figures;
  const std::string link = prefix + "/dosdevices/com7";
  // A prefix wine has not made yet is made on the client's first start.
  std::error_code error;
  std::filesystem::create_directories(prefix + "/dosdevices", error);
  const bool network = port.find("://") != std::string::npos;
  if (!network) unlink(link.c_str());
  if (!network && symlink(port.c_str(), link.c_str()) != 0) {
    figures.Why = "cannot link " + link + " (is " + prefix + " the Windows build's Wine prefix?)";
    return figures;
  }
  const pid_t server = WineserverPid();
  const double serverCpu0 = server > 0 ? ProcessCpuSeconds(server) : 0;
  const std::string command = "WINEPREFIX='" + prefix + "' WINEDEBUG=-all wine '" + exe + "' --client " + (network ? port : std::string("COM7")) + " " +
                              std::to_string(baud) + " </dev/null 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    figures.Why = "cannot start wine";
    return figures;
  }
  int ok = 0;
  char why[200] = {};
  const int read = std::fscanf(pipe, "%lf %lf %d %199[^\n]", &figures.Wall, &figures.Cpu, &ok, why);
  const int status = pclose(pipe);
  figures.Ok = read >= 3 && ok == 1;
  if (read >= 3 && !figures.Ok) figures.Why = why;
  if (read < 3)
    figures.Why = "the Windows client printed no figures (wine exit status " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  if (server > 0) figures.HelperCpu = ProcessCpuSeconds(server) - serverCpu0;
  return figures;
}

// The transfer over rfc2217:// to ser2net in front of a fresh simulator, by
// the Linux build or (exe given) the Windows build.
TFigures NetworkTransfer(const std::string& sim, uint32_t baud, const std::string& exe, const std::string& prefix) {
  TSimulator simulator(sim);
  TSer2netProcess server({simulator.Port});
  if (server.Urls.empty() || !TSer2netProcess::Listening(server.Ports[0])) {
    TFigures failed;
    failed.Why = "ser2net did not start (apt-get install ser2net)";
    return failed;
  }
  return exe.empty() ? Transfer(server.Urls[0], baud) : WindowsTransfer(exe, prefix, server.Urls[0], baud);
}

// n transfers over rfc2217:// at once, each to a simulator of its own behind
// one ser2net; the wall time is the whole, the CPU the tool's over all of them.
TFigures ManyTransfers(const std::string& sim, uint32_t baud, size_t n) {
  std::vector<std::unique_ptr<TSimulator>> simulators;
  std::vector<std::string> ptys;
  for (size_t i = 0; i < n; ++i) {
    simulators.push_back(std::make_unique<TSimulator>(sim));
    ptys.push_back(simulators.back()->Port);
  }
  TSer2netProcess server(ptys);
  TFigures all;
  if (server.Urls.size() != n || !TSer2netProcess::Listening(server.Ports.back())) {
    all.Why = "ser2net did not start (apt-get install ser2net)";
    return all;
  }
  std::vector<TFigures> each(n);
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { each[i] = Transfer(server.Urls[i], baud); });
  for (std::thread& t : threads) t.join();
  all.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  all.Cpu = CpuSeconds() - cpu0;
  all.Ok = true;
  for (const TFigures& f : each)
    if (!f.Ok) {
      all.Ok = false;
      all.Why = f.Why;
    }
  return all;
}

struct TSeries {
  std::vector<double> Efficiency, Cpu, HelperCpu;
};

void Report(const char* build, uint32_t baud, const TFigures& f, TSeries& series) {
  const double floor = Pages * (7.0 + PageSize + 7.0) * 10.0 / baud;
  // A run that failed has no figures worth a ratio: only what went wrong.
  if (!f.Ok) {
    std::printf("%-7s %8u baud: FAILED: %s\n", build, baud, f.Why.empty() ? "no reason given" : f.Why.c_str());
    std::fflush(stdout);
    return;
  }
  const double efficiency = f.Wall > 0 ? floor / f.Wall : 0;
  series.Efficiency.push_back(efficiency);
  series.Cpu.push_back(f.Wall > 0 ? 100.0 * f.Cpu / f.Wall : 0);
  series.HelperCpu.push_back(f.Wall > 0 ? 100.0 * f.HelperCpu / f.Wall : 0);
  std::printf("%-7s %8u baud: ok, measured %.3f s, floor %.3f s, efficiency %.3f, CPU %.2f %% of wall", build, baud,
              f.Wall, floor, efficiency, series.Cpu.back());
  if (f.HelperCpu > 0) std::printf(" (wineserver %.2f %%)", series.HelperCpu.back());
  std::printf("\n");
  std::fflush(stdout);
}

#endif

}  // namespace

// bench_transfer [--runs N] [--network] [--many N] [--windows BENCH.EXE [--prefix WINEPREFIX]] [SIMULATOR [BAUD...]]
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--client") {
    const TFigures f = Transfer(args[1], static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10)));
    std::printf("%.6f %.6f %d %s\n", f.Wall, f.Cpu, f.Ok ? 1 : 0, f.Why.c_str());
    return f.Ok ? 0 : 1;
  }
#if defined(_WIN32)
  std::fprintf(stderr, "usage: bench_transfer.exe --client COMn BAUD\n");
  return 2;
#else
  const char* usage =
      "usage: bench_transfer [--runs N] [--network] [--many N] [--windows BENCH.EXE [--prefix WINEPREFIX]] "
      "[SIMULATOR [BAUD...]]\n"
      "(N and every BAUD above 0; the Wine prefix is $WINEPREFIX, else the Windows build's own)\n";
  uint64_t runs = 1, many = 0;
  bool network = false;
  std::string windows, prefix;
  std::vector<std::string> rest;
  bool bad = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool valued =
        (args[i] == "--runs" || args[i] == "--many" || args[i] == "--windows" || args[i] == "--prefix") &&
        i + 1 < args.size();
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (args[i] == "--runs" && valued) bad = bad || !ParseNumber(args[++i], runs);
    else if (args[i] == "--many" && valued) bad = bad || !ParseNumber(args[++i], many) || many == 0 || many > 64;
    else if (args[i] == "--network") network = true;
    else if (args[i] == "--windows" && valued) windows = args[++i];
    else if (args[i] == "--prefix" && valued) prefix = args[++i];
    else if (args[i].rfind("-", 0) == 0) bad = true;  // an option it does not know is no simulator's path
    else rest.push_back(args[i]);
  }
  const std::string sim = rest.empty() ? KELVO_SIM_PATH : rest[0];
  std::vector<uint32_t> speeds;
  for (size_t i = 1; i < rest.size(); ++i) {
    uint64_t baud = 0;
    bad = bad || !ParseNumber(rest[i], baud) || baud == 0 || baud > 4000000;
    speeds.push_back(static_cast<uint32_t>(baud));
  }
  if (speeds.empty()) speeds = {115200, 1000000};
  if (bad || runs == 0 || runs > 1000) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (!windows.empty() && prefix.empty()) {
    const char* env = getenv("WINEPREFIX");
    prefix = env ? env : KELVO_WINDOWS_PREFIX;
  }
  // Wine takes no relative prefix.
  if (!prefix.empty()) prefix = std::filesystem::absolute(prefix).string();
  bool ok = true;
  for (uint32_t baud : speeds) {
    TSeries linux, win, linuxNet, winNet, one;
    std::vector<double> oneWall, manyWall;  // for the ratio of many transfers at once to one
    for (uint64_t run = 0; run < runs; ++run) {
      if (network) {
        const TFigures f = NetworkTransfer(sim, baud, "", "");
        ok = ok && f.Ok;
        Report("Linux/rfc2217", baud, f, linuxNet);
        if (!windows.empty()) {
          const TFigures w = NetworkTransfer(sim, baud, windows, prefix);
          ok = ok && w.Ok;
          Report("Windows/rfc2217", baud, w, winNet);
        }
      }
      if (many > 0) {
        const TFigures f1 = ManyTransfers(sim, baud, 1);
        const TFigures fn = ManyTransfers(sim, baud, many);
        ok = ok && f1.Ok && fn.Ok;
        Report("Linux/1 remote", baud, f1, one);
        if (f1.Ok && fn.Ok) {
          oneWall.push_back(f1.Wall);
          manyWall.push_back(fn.Wall);
        }
        std::printf("Linux/%u remote at once %8u baud: %s, %.3f s, CPU %.2f %% of wall\n", static_cast<unsigned>(many),
                    baud, fn.Ok ? "ok" : ("FAILED: " + fn.Why).c_str(), fn.Wall, fn.Wall > 0 ? 100 * fn.Cpu / fn.Wall : 0);
      }
      // Each build gets a fresh simulator; the two alternate, so both see the same load.
      {
        TSimulator simulator(sim);
        const TFigures f = Transfer(simulator.Port, baud);
        ok = ok && f.Ok;
        Report("Linux", baud, f, linux);
      }
      if (!windows.empty()) {
        TSimulator simulator(sim);
        const TFigures f = WindowsTransfer(windows, prefix, simulator.Port, baud);
        ok = ok && f.Ok;
        Report("Windows", baud, f, win);
      }
    }
    if (network && linuxNet.Efficiency.size() == runs && linux.Efficiency.size() == runs) {
      std::printf("%8u baud, median of %u runs: Linux rfc2217:// / local %.3f, CPU %.2f %%", baud,
                  static_cast<unsigned>(runs), Median(linuxNet.Efficiency) / Median(linux.Efficiency),
                  Median(linuxNet.Cpu));
      if (!windows.empty() && winNet.Efficiency.size() == runs && win.Efficiency.size() == runs)
        std::printf("; Windows under Wine rfc2217:// / local %.3f, CPU %.2f %%",
                    Median(winNet.Efficiency) / Median(win.Efficiency), Median(winNet.Cpu));
      std::printf("\n");
    }
    if (many > 0 && manyWall.size() == runs)
      std::printf("%8u baud, median of %u runs: %u remote ports at once / one: wall %.3f\n", baud,
                  static_cast<unsigned>(runs), static_cast<unsigned>(many),
                  Median(manyWall) / Median(oneWall));
    if (linux.Efficiency.size() < runs || (!windows.empty() && win.Efficiency.size() < runs)) {
      std::printf("%8u baud: no ratio, since a run FAILED\n", baud);
      continue;
    }
    std::printf("%8u baud, median of %u runs: Linux efficiency %.3f, CPU %.2f %%", baud, static_cast<unsigned>(runs),
                Median(linux.Efficiency), Median(linux.Cpu));
    if (!windows.empty())
      std::printf("; Windows under Wine efficiency %.3f, CPU %.2f %% (wineserver %.2f %%); Windows / Linux %.3f",
                  Median(win.Efficiency), Median(win.Cpu), Median(win.HelperCpu),
                  Median(win.Efficiency) / Median(linux.Efficiency));
    std::printf("\n");
  }
  return ok ? 0 : 1;
#endif
}
