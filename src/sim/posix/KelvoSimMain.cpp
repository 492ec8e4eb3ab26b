// kelvo-sim: a boot-loader device on a pseudo-terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/SystemError.h"
#include "base/Version.h"
#include "provision/Encoding.h"
#include "provision/Values.h"
#include "sim/SimOptions.h"
#include "sim/posix/PtySimulator.h"

using namespace kelvo::sim;

namespace {

std::atomic<bool> StopRequested{false};
std::atomic<bool> DumpRequested{false};

void OnStop(int) { StopRequested = true; }
void OnDump(int) { DumpRequested = true; }

// Serves the line until stopped, hung up, or (when asked) told to restart;
// the memories and transcript go to out on restart, on SIGUSR1 and at the end.
int Serve(const TSimArgs& args) {
  TBootLoaderDevice device(args.Options);
  TPtySimulator pty(device);
  const std::string& link = args.Link;
  const std::string& out = args.Out;
  if (!link.empty()) {
    if (!pty.Link(link)) {
      std::fprintf(stderr, "kelvo-sim: cannot link %s: %s\n", link.c_str(), kelvo::ErrnoText(errno).c_str());
      return 1;
    }
  }
  std::printf("%s\n", pty.Path().c_str());
  std::fflush(stdout);
  if (!out.empty()) mkdir(out.c_str(), 0777);
  bool restartWritten = false;
  pty.Run([&] {
    if (!out.empty() && (DumpRequested.exchange(false) || (device.Restarted() && !restartWritten)))
      device.WriteOutputs(out);
    if (device.Restarted()) restartWritten = true;
    return !StopRequested && !(args.ExitOnRestart && device.Restarted());
  });
  if (!out.empty()) device.WriteOutputs(out);
  return 0;
}

// The fields of a provisioning template as the memories kept in out hold
// them (what a device would read at each), printed as one JSON object.
int ReadFields(const TSimArgs& args) {
  using namespace kelvo::provision;
  std::ifstream file(args.ReadFields, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::array<uint32_t, kelvo::TargetMemoryCount> pageSizes{};
  for (int m = 0; m < 3; ++m) pageSizes[m] = args.Options.Memories[m].PageSize;
  TTemplate t;
  std::string reason;
  if (!file || !ReadTemplate(text, pageSizes, t, reason)) {
    std::fprintf(stderr, "kelvo-sim: cannot read the template %s: %s\n", args.ReadFields.c_str(),
                 file ? reason.c_str() : "it cannot be opened");
    return 1;
  }
  std::map<std::string, std::string> values;
  for (const TField& f : t.Fields) {
    std::ifstream memory(args.Out + "/" + kelvo::MemoryNames(f.Memory).Key + ".bin", std::ios::binary);
    std::vector<uint8_t> bytes(f.Length, 0xFF);  // erased where nothing was written
    memory.seekg(f.Offset);
    memory.read(reinterpret_cast<char*>(bytes.data()), f.Length);
    values[f.Name] = Decode(f, bytes);
  }
  std::printf("%s\n", ValuesJson(ShownValues(t, values)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TSimArgs args;
  try {
    args = ParseSimArgs(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kelvo::args::EUsage& e) {
    std::fprintf(stderr, "kelvo-sim: %s (see --help)\n", e.what());
    return 2;
  }
  if (args.Help) {
    std::fputs(kelvo::args::CommandHelp("kelvo-sim", SimProgram()).c_str(), stdout);
    return 0;
  }
  if (args.ToolVersion) {
    std::puts("kelvo-sim " KELVO_VERSION);
    return 0;
  }
  if (!args.ReadFields.empty()) return ReadFields(args);
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  std::signal(SIGUSR1, OnDump);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return Serve(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo-sim: %s\n", e.what());
    return 1;
  }
}
