// What the tool's caution costs on a clean line: a 256 KiB and a 64 KiB upgrade (flash,
// EEPROM and flash_rbf) at 115200 baud into devices that answer at once and
// after 10, 100 and 300 ms, in virtual time. Everything beyond the wire time
// of every frame, page and reply, the device's own time over each page, the
// handshake and the restart pause is the tool's: the quiet window at the end
// of the last section, and whatever else the engine waits.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/Operations.h"
#include "firmware/FirmwareWriter.h"
#include "sim/BootLoaderDevice.h"
#include "sim/VirtualSerialDevice.h"

using namespace kelvo;

namespace {

// A virtual line whose waits wake when the device's reply is due, as a real
// port's wait wakes when bytes arrive (the virtual line's own waits look
// every 10 ms, which would be counted as the tool's).
class TPromptLine : public sim::TVirtualSerialDevice {
 public:
  TPromptLine(sim::TBootLoaderDevice& device, TVirtualClock& clock) : TVirtualSerialDevice(device, clock), Device(device) {}
  void WaitForInput(TClock& clock, uint32_t ms) override {
    const uint64_t now = static_cast<uint64_t>(clock.TickMs()) * 1000;
    const uint64_t due = Device.NextDueUs();
    uint64_t wait = due == UINT64_MAX ? ms : due <= now ? 1 : (due - now + 999) / 1000;
    if (wait > ms) wait = ms;
    clock.SleepMs(static_cast<uint32_t>(wait ? wait : 1));
  }

 private:
  sim::TBootLoaderDevice& Device;
};

// Runs the upgrade through the virtual line and logs nothing.
class TBenchHost : public TSendHost {
 public:
  TBenchHost(sim::TBootLoaderDevice& device, TVirtualClock& clock)
      : Socket(std::make_unique<TPromptLine>(device, clock), clock) {}
  TCOMSocket& Port() override { return Socket; }
  std::string PortName() const override { return "COM3"; }
  uint32_t Speed() const override { return 115200; }
  void Log(const std::string&) override {}

 private:
  TCOMSocket Socket;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 263);
  return b;
}

}  // namespace

// One upgrade of the given section sizes into devices of each pace, and what
// of each run is the tool's.
void Measure(const char* title, size_t flash, size_t eeprom, size_t rbf) {
  const std::vector<uint8_t> file = WriteFirmwareFile({3, 264, 32, 264}, Pattern(flash, 1), Pattern(eeprom, 2),
                                                      Pattern(rbf, 3));
  const std::string path = (std::filesystem::temp_directory_path() / "kelvo-bench-pace.fw").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  std::printf("%s upgrade at 115200 baud, in virtual time\n", title);
  std::printf("%-10s %10s %10s %10s %8s\n", "device", "run (s)", "ideal (s)", "tool (ms)", "share");
  for (uint32_t delayMs : {0u, 10u, 100u, 300u}) {
    sim::TDeviceOptions options;
    options.LineRate = true;
    options.ProcessingUs = delayMs * 1000;
    options.Memories[0] = {264, 4096};
    options.Memories[1] = {32, 1024};
    options.Memories[2] = {264, 4096};
    sim::TBootLoaderDevice device(options);
    TVirtualClock clock;
    TBenchHost host(device, clock);
    const uint32_t start = clock.TickMs();
    const TOperationResult result = SendUpgrade(host, PrepareUpgrade(path, nullptr)).Result;
    const double run = (clock.TickMs() - start) / 1000.0;
    // The wire and the device: every page with its frame and reply and the
    // device's time over it (each seen at the clock's next millisecond, as
    // the line shows it), the handshake at 9600 and the restart pause.
    auto millisecondsOf = [](uint64_t us) { return static_cast<double>((us + 999) / 1000) / 1000; };
    double ideal = millisecondsOf(2 * 7 * 10 * 1000000ull / 9600 + delayMs * 1000ull) + BlcRestartPauseMs / 1000.0;
    for (const auto& [bytes, pageSize] : {std::pair{flash, 264u}, std::pair{eeprom, 32u}, std::pair{rbf, 264u}}) {
      const size_t pages = (bytes + pageSize - 1) / pageSize;
      ideal += pages * millisecondsOf((pageSize + 7) * 10 * 1000000ull / 115200 + 7 * 10 * 1000000ull / 115200 +
                                      delayMs * 1000ull);
    }
    const double tool = run - ideal;
    std::printf("%5u ms   %10.2f %10.2f %10.0f %7.2f%%%s\n", delayMs, run, ideal, tool * 1000, 100 * tool / run,
                result == orCompleted ? "" : "  (the upgrade failed)");
  }
  std::filesystem::remove(path);
}

int main() {
  Measure("256 KiB", 240 * 1024, 8 * 1024, 8 * 1024);
  std::printf("\n");
  Measure("64 KiB", 56 * 1024, 4 * 1024, 4 * 1024);
  return 0;
}
