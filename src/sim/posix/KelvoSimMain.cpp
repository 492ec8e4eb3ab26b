// kelvo-sim: a boot-loader device on a pseudo-terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/SystemError.h"
#include "base/Version.h"
#include "sim/DeviceOptionsParser.h"
#include "sim/posix/PtySimulator.h"

using namespace kelvo::sim;

namespace {

std::atomic<bool> StopRequested{false};
std::atomic<bool> DumpRequested{false};

void OnStop(int) { StopRequested = true; }
void OnDump(int) { DumpRequested = true; }

const char* Usage =
    "usage: kelvo-sim [options]\n"
    "A serial boot loader in software, on a pseudo-terminal. Prints the port path\n"
    "and serves the line until it is stopped (SIGINT, SIGTERM), hangs up as told,\n"
    "or with --exit-on-restart was told to restart.\n"
    "\n"
    "  --link PATH            also make PATH a symbolic link to the port\n"
    "  --out DIR              write flash.bin, eeprom.bin, flash_rbf.bin and\n"
    "                         transcript.txt there on exit, on restart, and on SIGUSR1\n"
    "  --version N            protocol version reported (default 3)\n"
    "  --flash SIZExCOUNT     page size and page count of flash (default 264x4096)\n"
    "  --eeprom SIZExCOUNT    of EEPROM (default 32x128)\n"
    "  --flash-rbf SIZExCOUNT of flash_rbf (default 264x4096)\n"
    "  --handshake-baud N     ignore a version request at any other speed\n"
    "  --page-baud N          ignore page frames at any other speed\n"
    "  --line-rate            replies wait for the wire time at the host's speed\n"
    "  --processing-us N      microseconds the device takes over a request before it\n"
    "                         answers; while it writes a page it reads nothing, and\n"
    "                         bytes that arrive meanwhile are lost\n"
    "  --strict               as a real boot loader: once a page of a memory is\n"
    "                         acknowledged, any page but the next one or the same\n"
    "                         one again gets 0x43 (page number error); a version\n"
    "                         request begins a new session, open to any page\n"
    "  --fault KIND[:k=v,...] a fault on demand (repeatable): nack, drop, badsum,\n"
    "                         badstart, late (delay=MS), pagenumber, stray (bytes=N),\n"
    "                         code (code=N), dup (the reply twice; delay=MS between\n"
    "                         the copies), babble (after the reply, bytes without\n"
    "                         end), hangup (page=N: after N pages); which\n"
    "                         exchange: version, page=N (N-th page), every=N;\n"
    "                         count=K: its first K attempts (default 1)\n"
    "  --exit-on-restart      end once the device is told to restart\n"
    "  -V, --tool-version     this program's version (--version is the device's)\n"
    "  -h, --help             this text\n";

bool Value(int& i, int argc, char** argv, std::string& value) {
  if (i + 1 >= argc) return false;
  value = argv[++i];
  return true;
}

struct TSimArgs {
  TDeviceOptions Options;
  std::string Link, Out;
  bool ExitOnRestart = false;
  bool Help = false;
  bool ToolVersion = false;
};

uint32_t Number(const std::string& value) { return static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0)); }

// One option with a value; false (and why) when it is not one or its value is bad.
bool ValuedOption(const std::string& arg, const std::string& value, TSimArgs& args, std::string& error) {
  TDeviceOptions& o = args.Options;
  if (arg == "--link") args.Link = value;
  else if (arg == "--out") args.Out = value;
  else if (arg == "--version") o.Version = static_cast<uint8_t>(Number(value));
  else if (arg == "--handshake-baud") o.HandshakeBaud = Number(value);
  else if (arg == "--page-baud") o.PageBaud = Number(value);
  else if (arg == "--processing-us") o.ProcessingUs = Number(value);
  else if (arg == "--flash" || arg == "--eeprom" || arg == "--flash-rbf") {
    const int m = arg == "--flash" ? mFlash : arg == "--eeprom" ? mEeprom : mFlashRbf;
    error = "bad memory geometry " + value;
    return ParseGeometry(value, o.Memories[m]);
  } else if (arg == "--fault") {
    TFault fault;
    if (!ParseFault(value, fault, error)) return false;
    o.Faults.push_back(fault);
  } else {
    error = "unknown option " + arg;
    return false;
  }
  return true;
}

bool ParseArgs(int argc, char** argv, TSimArgs& args, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (arg == "--help" || arg == "-h") args.Help = true;
    else if (arg == "--tool-version" || arg == "-V") args.ToolVersion = true;
    else if (arg == "--line-rate") args.Options.LineRate = true;
    else if (arg == "--strict") args.Options.Strict = true;
    else if (arg == "--exit-on-restart") args.ExitOnRestart = true;
    else if (!Value(i, argc, argv, value)) {
      error = arg.rfind("--", 0) == 0 ? arg + " needs a value" : "unknown argument " + arg;
      return false;
    } else if (!ValuedOption(arg, value, args, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TSimArgs args;
  std::string error;
  if (!ParseArgs(argc, argv, args, error)) {
    std::fprintf(stderr, "kelvo-sim: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (args.Help) {
    std::fputs(Usage, stdout);
    return 0;
  }
  if (args.ToolVersion) {
    std::puts("kelvo-sim " KELVO_VERSION);
    return 0;
  }
  const TDeviceOptions& options = args.Options;
  const std::string& link = args.Link;
  const std::string& out = args.Out;
  const bool exitOnRestart = args.ExitOnRestart;

  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  std::signal(SIGUSR1, OnDump);
  std::signal(SIGPIPE, SIG_IGN);

  TBootLoaderDevice device(options);
  try {
    TPtySimulator pty(device);
    if (!link.empty()) {
      unlink(link.c_str());
      if (symlink(pty.Path().c_str(), link.c_str()) != 0) {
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
      return !StopRequested && !(exitOnRestart && device.Restarted());
    });
    if (!out.empty()) device.WriteOutputs(out);
    if (!link.empty()) unlink(link.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
