// The production line: the same upgrade (64 KiB of flash in 264-byte pages)
// into 1, 4 and 8 kelvo-sim processes at once, at 115200 baud with line-rate
// emulation, by one kelvo upgrade with --port given for each. Reports the
// wall time against one device's and the tool's CPU time as a share of one
// core (the simulators run as processes of their own).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Simulator.h"
#include "cli/Cli.h"
#include "firmware/FirmwareWriter.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// bench_line [SIMULATOR]
int main(int argc, char** argv) {
  const std::string sim = argc > 1 ? argv[1] : KELVO_SIM_PATH;
  char folder[] = "/tmp/kelvo-bench-line-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string fw = std::string(folder) + "/fw.fw";
  std::vector<uint8_t> flash(64 * 1024);
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> file = kelvo::WriteFirmwareFile({3, 264, 32, 264}, flash, {}, {});
  std::ofstream(fw, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  double single = 0;
  bool ok = true;
  for (int devices : {1, 4, 8}) {
    std::vector<std::unique_ptr<TSimulatorProcess>> sims;
    std::vector<std::string> args = {"upgrade", "-q"};
    for (int i = 0; i < devices; ++i) {
      sims.push_back(std::make_unique<TSimulatorProcess>(sim, std::vector<std::string>{"--line-rate"}));
      args.insert(args.end(), {"--port", sims.back()->Port});
    }
    args.push_back(fw);
    std::ostringstream out, err;
    kelvo::cli::TCliContext context(out, err);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int status = kelvo::cli::RunKelvo(args, context);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    ok = ok && status == 0;
    if (devices == 1) single = wall;
    std::printf("%d device%s: %s, %.3f s, %.3f x one device's time, tool CPU %.2f %% of one core\n", devices,
                devices == 1 ? " " : "s", status == 0 ? "ok" : "FAILED", wall, wall / single, 100.0 * cpu / wall);
    std::fflush(stdout);
  }
  std::remove(fw.c_str());
  rmdir(folder);
  return ok ? 0 : 1;
}
