// The fault soak: many upgrades with `kelvo upgrade` into the simulated boot
// loader on pseudo-terminals, each with random faults of the line (late,
// doubled, stray, refused, dropped, garbled, unknown replies, a hang-up), a
// port that may go away once at a random point and come back after 0 to 3 s
// (the run made again with --reconnect), and a device that takes its own time
// over every page (0 to 300 ms, reading nothing while it writes). A
// run that reports success must have left every memory equal to the file; any
// other run must end with a failure line and a non-zero status; no run may
// outlast its bound. KELVO_SOAK_SEED and KELVO_SOAK_RUNS choose another soak.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "firmware/FirmwareWriter.h"
#include "sim/posix/PtySimulator.h"
#include "support/Bytes.h"
#include "support/TempDir.h"

namespace kelvo {
namespace {

using test::Padded;
using TBytes = std::vector<uint8_t>;
using sim::TFault;

const char* const KindNames[] = {"nack", "drop", "badsum", "badstart", "late", "pagenumber", "stray", "code", "hangup", "dup"};

// How long a run waits for its port to come back.
constexpr uint32_t ReconnectS = 5;

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

struct TRun {
  sim::TDeviceOptions Options;
  TBytes Flash, Eeprom, Rbf;
  uint32_t BoundMs = 0;
  std::string Faults;  // as the simulator's --fault words, for the report
  uint32_t DelayMs = 0;  // the device's time over each page
};

TBytes RandomBytes(std::mt19937& random, size_t n) {
  TBytes b(n);
  for (uint8_t& byte : b) byte = static_cast<uint8_t>(random());
  return b;
}

TRun MakeRun(std::mt19937& random) {
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(random); };
  TRun run;
  run.Flash = RandomBytes(random, pick(1, 8 * 264));
  run.Eeprom = RandomBytes(random, pick(0, 5 * 32));
  run.Rbf = RandomBytes(random, pick(0, 3 * 264));
  const uint32_t pages = static_cast<uint32_t>((run.Flash.size() + 263) / 264 + (run.Eeprom.size() + 31) / 32 +
                                               (run.Rbf.size() + 263) / 264);
  run.Options.LineRate = true;
  run.Options.HandshakeBaud = 9600;
  run.Options.PageBaud = 115200;
  run.Options.Strict = pick(0, 1) == 1;
  run.DelayMs = pick(0, 300);
  run.Options.ProcessingUs = run.DelayMs * 1000;
  // The transfer itself, the handshake and the restart, on a busy machine;
  // each page and each quiet window takes the device's time.
  run.BoundMs = 8000 + (pages + 6) * (run.DelayMs + 60);
  const uint32_t faults = pick(1, 3);
  for (uint32_t i = 0; i < faults; ++i) {
    TFault f;
    f.Kind = static_cast<sim::TFaultKind>(pick(0, 9));
    f.Page = pick(1, pages);
    f.Count = f.Kind == sim::fkNack ? pick(1, 3) : 1;
    if (f.Kind == sim::fkLate) f.DelayMs = pick(0, 1) ? pick(100, 2500) : pick(3100, 5000);
    if (f.Kind == sim::fkStray) f.Bytes = pick(1, 6);
    if (f.Kind == sim::fkCode) f.Code = static_cast<uint8_t>(pick(0, 1) ? 0x45 : pick(0x46, 0xFF));
    if (f.Kind == sim::fkDup) f.DelayMs = pick(0, 1) ? 0 : pick(1, 250);
    if (f.Kind == sim::fkHangUp) f.Page = pick(1, pages);
    // One fault in ten hits the version request instead (those that can).
    if (f.Kind != sim::fkHangUp && f.Kind != sim::fkPageNumber && pick(0, 9) == 0) f.Version = true;
    // Each attempt without a reply in time costs a reply time-out and a quiet
    // window, and the section's end a time-out more; a reply that came late
    // within its time-out lengthens every later quiet window.
    if (f.Kind == sim::fkDrop || f.Kind == sim::fkBadSum || f.Kind == sim::fkBadStart || f.Kind == sim::fkLate)
      run.BoundMs += 3200 * f.Count + f.DelayMs + 3500 + 4 * f.DelayMs;
    if (f.Kind == sim::fkNack || f.Kind == sim::fkStray || f.Kind == sim::fkCode || f.Kind == sim::fkDup)
      run.BoundMs += f.Count * (run.DelayMs + 400) + f.DelayMs;
    run.Options.Faults.push_back(f);
    std::string word = std::string(KindNames[f.Kind]) + (f.Version ? ":version" : ":page=" + std::to_string(f.Page));
    if (f.Count > 1) word += ",count=" + std::to_string(f.Count);
    if (f.DelayMs) word += ",delay=" + std::to_string(f.DelayMs);
    if (f.Bytes) word += ",bytes=" + std::to_string(f.Bytes);
    if (f.Kind == sim::fkCode) word += ",code=" + std::to_string(f.Code);
    run.Faults += (run.Faults.empty() ? "" : " ") + word;
  }
  // One run in three loses its port once, between pages or inside a frame,
  // and gets it back after up to 3 s: the whole run again (its page faults
  // still to come in the session hit the second run).
  if (pick(0, 2) == 0) {
    TFault f;
    f.Kind = sim::fkUnplug;
    f.Version = pick(0, 9) == 0;
    f.Page = f.Version ? 0 : pick(0, pages);
    f.Bytes = f.Version || pick(0, 1) ? 0 : pick(1, 270);
    f.DelayMs = pick(0, 3000);
    run.Options.Faults.push_back(f);
    run.BoundMs = 2 * run.BoundMs + f.DelayMs;
    run.Faults += " unplug:" + (f.Version ? std::string("version") : "page=" + std::to_string(f.Page)) +
                  (f.Bytes ? ",bytes=" + std::to_string(f.Bytes) : std::string()) + ",delay=" + std::to_string(f.DelayMs);
  }
  // A hang-up is a port that never comes back: the reconnect's wait is spent.
  for (const TFault& f : run.Options.Faults)
    if (f.Kind == sim::fkHangUp) run.BoundMs += ReconnectS * 1000;
  return run;
}

// How one run ended.
enum TOutcome { oSuccess, oCleanFailure, oFalseSuccess, oUnclearFailure, oOverran };

const char* const FailureLines[] = {"Flash sending error.", "Eeprom sending error.", "Flash_rbf sending error.",
                                    "The protocol version has not been read..", "Error opening port.",
                                    "   The port went away before the restart."};

TOutcome Soak(const TRun& run, const std::string& folder, std::string& report) {
  sim::TBootLoaderDevice device(run.Options);
  sim::TPtySimulator pty(device);
  // The port by a name that goes away with the line and comes back with it.
  const std::string port = folder + "/port";
  pty.Link(port);
  pty.Start();
  const std::string file = folder + "/fw.fw";
  const TBytes bytes = WriteFirmwareFile({3, 264, 32, 264}, run.Flash, run.Eeprom, run.Rbf);
  FILE* out = std::fopen(file.c_str(), "wb");
  if (out) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  std::ostringstream log, err;
  cli::TCliContext context(log, err);
  const auto start = std::chrono::steady_clock::now();
  const int status =
      cli::RunKelvo({"upgrade", "--port", port, "--reconnect", std::to_string(ReconnectS), file}, context);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  pty.Stop();
  const bool memoriesEqual = device.WrittenMemory(sim::mFlash) == Padded(run.Flash, 264) &&
                             device.WrittenMemory(sim::mEeprom) == Padded(run.Eeprom, 32) &&
                             device.WrittenMemory(sim::mFlashRbf) == Padded(run.Rbf, 264) && device.Restarted();
  bool failureLine = false;
  for (const char* line : FailureLines) failureLine = failureLine || log.str().find(line) != std::string::npos;
  report = "status " + std::to_string(status) + ", " + std::to_string(ms) + " ms, " +
           (run.Options.Strict ? "strict" : "lenient") + ", pages take " + std::to_string(run.DelayMs) +
           " ms: " + run.Faults;
  if (static_cast<uint64_t>(ms) > run.BoundMs) return oOverran;
  // A success the memories do not show: what the device saw and what the
  // tool logged, to find out why.
  if (status == 0 && !memoriesEqual) report += "\ndevice:\n" + device.Transcript() + "log:\n" + log.str();
  if (status == 0) return memoriesEqual ? oSuccess : oFalseSuccess;
  return failureLine ? oCleanFailure : oUnclearFailure;
}

TEST(FaultSoak, NoRunReportsASuccessThatDidNotHappen) {
  const uint32_t seed = EnvNumber("KELVO_SOAK_SEED", 20261212);
  const uint32_t runs = EnvNumber("KELVO_SOAK_RUNS", 50);
  std::mt19937 random(seed);
  std::vector<TRun> plan;
  for (uint32_t i = 0; i < runs; ++i) plan.push_back(MakeRun(random));

  // Several devices at once, each on its own line, as a production line would
  // (six: the runs spend most of their time waiting on the devices).
  std::atomic<uint32_t> next{0};
  std::mutex guard;
  uint32_t counts[5] = {0, 0, 0, 0, 0};
  uint32_t faultCount = 0;
  test::TTempDir dir;
  auto worker = [&](int id) {
    const std::string folder = dir.File("w" + std::to_string(id));
    std::filesystem::create_directories(folder);
    for (uint32_t i; (i = next++) < runs;) {
      std::string report;
      const TOutcome outcome = Soak(plan[i], folder, report);
      std::lock_guard<std::mutex> lock(guard);
      ++counts[outcome];
      faultCount += static_cast<uint32_t>(plan[i].Options.Faults.size());
      if (outcome != oSuccess && outcome != oCleanFailure) ADD_FAILURE() << "run " << i << ": " << report;
      if (std::getenv("KELVO_SOAK_VERBOSE")) std::printf("run %u: %s\n", i, report.c_str());
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int id = 0; id < 6; ++id) workers.emplace_back(worker, id);
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("soak seed %u: %u runs, %u faults, %u successes, %u clean failures, %u false successes, "
              "%u unclear failures, %u over their bound, %.1f s\n",
              seed, runs, faultCount, counts[oSuccess], counts[oCleanFailure], counts[oFalseSuccess],
              counts[oUnclearFailure], counts[oOverran], seconds);
  EXPECT_EQ(counts[oFalseSuccess], 0u);
  EXPECT_EQ(counts[oSuccess] + counts[oCleanFailure], runs);
}

}  // namespace
}  // namespace kelvo
