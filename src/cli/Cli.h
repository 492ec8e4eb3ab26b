#pragma once
// kelvo: the tool's two operations from a shell, and tools for .fw files and
// font sheets. The operations are the very ones the window runs.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <istream>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/FileAccess.h"
#include "line/Events.h"
#include "line/ExitStatus.h"
#include "line/LineContext.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialDevice.h"
#include "signing/TrustPolicy.h"

namespace kelvo::args {
class TParsed;
}

namespace kelvo::cli {

struct TCliContext : line::TLineContext {
  TCliContext(std::ostream& out, std::ostream& err, bool errIsTerminal = false)
      : Out(out), Err(err), ErrIsTerminal(errIsTerminal) {}
  std::ostream& Out;
  std::ostream& Err;
  bool ErrIsTerminal = false;
  int TerminalWidth = 80;  // columns of the terminal standard error goes to
  bool TerminalSequences = true;  // it draws with escape sequences (else plain redraws)
  bool OutIsTerminal = true;  // standard output shares the terminal: log lines end the progress line
  std::function<void(std::vector<TPortDetails>&)> ListPortDetails;  // the system's by default
  // How long a results file that another program has locked is waited for.
  uint32_t RecordLockWaitMs = FileLockWaitMs;
  // The process's environment (KELVO_RESULTS_PASSWORD).
  std::function<std::string(const char*)> Environment = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  // Another reader of a run's events beside the console (the library's),
  // or none.
  line::TEventSink* Events = nullptr;
};

// args without the program name. Returns the exit status.
int RunKelvo(const std::vector<std::string>& args, TCliContext& context);

// args checked as RunKelvo checks them before it reads or touches anything:
// esOk, or esUsage with the words RunKelvo would say (without "kelvo: ").
int CheckKelvo(const std::vector<std::string>& args, TCliContext& context, std::string& error);

// A command from options a program gave as values rather than words (the
// library's job), checked and run as RunKelvo checks and runs the options
// it reads from words. The check touches no port and no store; with a
// template it reads the file and the template, for their usage errors (a
// counter without a database, --set naming no field).
int CheckParsed(const args::TParsed& parsed, TCliContext& context, std::string& error);
int RunParsed(const args::TParsed& parsed, TCliContext& context);

}  // namespace kelvo::cli
