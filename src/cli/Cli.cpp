#include "cli/Cli.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>

#include "app/Operations.h"
#include "base/Errors.h"
#include "base/HostName.h"
#include "base/Process.h"
#include "base/SystemError.h"
#include "base/Text.h"
#include "base/Version.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/DryRun.h"
#include "cli/Options.h"
#include "cli/Platform.h"
#include "cli/ProductionLine.h"
#include "cli/Report.h"
#include "fonts/FontSheet.h"
#include "serial/COMSocket.h"
#include "serial/Trace.h"

namespace kelvo::cli {

namespace {

// A command that ends before any run, with its own status and line.
class EEnded : public std::runtime_error {
 public:
  EEnded(int status, const std::string& line) : std::runtime_error(line), Status(status) {}
  int Status;
};

// A speed as every number is taken, from 1 to what any line takes.
uint32_t SpeedOption(const std::string& text) {
  uint64_t speed = 0;
  if (!ParseNumber(text, speed) || speed == 0 || speed > MaxSpeed)
    throw EUsage("--speed takes a speed in bits per second, from 1 to " + std::to_string(MaxSpeed) + ", not '" + text +
                 "'");
  return static_cast<uint32_t>(speed);
}

// A port named by a path relative to the current folder, where ports are paths.
// A network port's name is checked whole here, before anything is touched.
std::string PortOption(const std::string& text, TCliContext& context, bool upgrade) {
  if (IsNetworkPortText(text)) {
    std::string problem;
    const std::optional<TNetworkPort> port = ParseNetworkPort(text, problem);
    if (!port) throw EUsage(text + " is no network port: " + problem);
    // The upgrade asks for 9600 and then 115200: only a server that the
    // tool can set the speed of serves it.
    if (upgrade && port->Scheme == nsTcp)
      throw EUsage("the upgrade needs rfc2217://" + text.substr(6) + ": tcp:// cannot set the speed");
    return text;
  }
  if (text.empty() || text[0] == '/' || context.MakeSerial()->Naming() != pnDevicePath) return text;
  return std::filesystem::absolute(text).lexically_normal().string();
}

// --port more than once: one device on each, all at the same time; never
// one device twice, under one name or two (a by-id link and its target),
// since two runs would talk over each other on one line.
std::vector<std::string> PlanPorts(const TParsed& p, TCliContext& context, bool upgrade) {
  std::vector<std::string> ports;
  // A dry run opens no port: one named is only named.
  if (!p.Has(options::DryRun)) p.Require(options::Port);
  for (const std::string& text : p.All(options::Port)) {
    const std::string port = PortOption(text, context, upgrade);
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) throw EUsage("port " + port + " given twice");
    for (const std::string& earlier : ports)
      if (!IsNetworkPortText(port) && !IsNetworkPortText(earlier) && SameDevice(earlier, port))
        throw EUsage("ports " + earlier + " and " + port + " are one device");
    ports.push_back(port);
  }
  return ports;
}

// What each record says of who, where and what.
void PlanRecords(const TParsed& p, TRunPlan& plan) {
  plan.Results = p.Value(options::Results);
  plan.StationName = p.Value(options::StationName, HostName());
  plan.Operator = p.Value(options::Operator);
  plan.Lot = p.Value(options::Lot);
  plan.Board = p.Value(options::Board);
  if (!plan.Board.empty() && plan.Ports.size() > 1)
    throw EUsage("--board names the board on one port, not on " + std::to_string(plan.Ports.size()));
  plan.BoardFromStdin = p.Has(options::BoardFromStdin);
  if (plan.BoardFromStdin && !p.Has(options::Station))
    throw EUsage("--board-from-stdin names a station's boards one after another: it needs --station");
  if (plan.BoardFromStdin && !plan.Board.empty()) throw EUsage("--board and --board-from-stdin exclude each other");
}

TRunPlan MakePlan(const TParsed& p, TCliContext& context, bool upgrade) {
  TRunPlan plan;
  plan.Upgrade = upgrade;
  plan.Ports = PlanPorts(p, context, upgrade);
  plan.File = p.One(upgrade ? "firmware file" : "font sheet");
  plan.Style.Json = p.Has(options::Json);
  plan.Style.Quiet = p.Has(options::Quiet);
  plan.Station = p.Has(options::Station);
  if (plan.Station && plan.Style.Json) throw EUsage("--station and --json exclude each other");
  if (plan.Style.Json && plan.Style.Quiet) throw EUsage("--quiet and --json exclude each other");
  if (!upgrade && p.Has(options::Speed)) plan.Speed = SpeedOption(p.Value(options::Speed));
  plan.Trace = p.Value(options::Trace);
  plan.LogDir = p.Value(options::LogDir);
  plan.WaitSeconds = p.Number(options::Wait, 0, 86400, 0);
  plan.TrustKeys = p.All(options::Trust);
  PlanRecords(p, plan);
  if (upgrade) {
    plan.Provision = p.Value(options::Provision);
    plan.Sets = p.All(options::Set);
  }
  plan.DryRun = p.Has(options::DryRun);
  if (!plan.Sets.empty() && plan.Provision.empty()) throw EUsage("--set gives a value to a --provision template's field");
  // A station's boards are many: one name for all of them would give every
  // board the first one's numbers.
  if (!plan.Provision.empty() && p.Has(options::Station) && !plan.Board.empty())
    throw EUsage("--board names one board, and a station serves many: name each with --board-from-stdin");
  // A station's boards are plugged and unplugged by hand: one bumped
  // mid-run is given time to come back.
  plan.ReconnectSeconds = p.Number(options::Reconnect, 0, 86400, plan.Station ? StationReconnectSeconds : 0);
  return plan;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error)) return true;
  return std::filesystem::absolute(a, error).lexically_normal() == std::filesystem::absolute(b, error).lexically_normal();
}

// A folder the runs write their logs into must take a file now, not fail
// once the first board has been flashed.
// The log folder writable, made (with its parents) when it is not there
// yet and make, and said once; a dry run makes nothing.
void CheckFolder(const std::string& folder, bool make, TCliContext& context) {
  std::error_code error;
  if (!std::filesystem::exists(folder, error) && !error) {
    if (!make) return;
    // In the system's own separators: MinGW's create_directories does not
    // make every level of a path that mixes / and \ on Windows.
    std::filesystem::create_directories(std::filesystem::path(folder).make_preferred(), error);
    if (error) throw EKelvoError("Cannot make the log folder " + folder, error.message());
    context.Err << "kelvo: made the log folder " << folder << "\n";
  }
  if (!std::filesystem::is_directory(folder, error))
    throw EKelvoError("Cannot write the log folder " + folder, error ? error.message() : "it is no folder");
  const std::string probe =
      (std::filesystem::path(folder) / (".kelvo-write-check-" + std::to_string(std::random_device()()))).string();
  std::FILE* file = std::fopen(probe.c_str(), "w");
  const bool written = file && std::fputc('\n', file) != EOF && std::fflush(file) == 0;
  const std::string reason = ErrnoText(errno);
  if (file) std::fclose(file);
  std::filesystem::remove(probe, error);
  if (!written) throw EKelvoError("Cannot write the log folder " + folder, reason);
}

// What a run will write beside the device, checked before any device is
// touched: nothing is to overwrite the file to be sent, and every log has a
// name of its own (the folder is looked at by the run).
void CheckRecords(const TRunPlan& plan) {
  for (const auto& [option, path] : {std::pair{"--trace", plan.Trace}, std::pair{"--results", plan.Results}})
    if (!path.empty() && SameFile(path, plan.File))
      throw EUsage(std::string(option) + " " + path + " would write over the file to be sent");
  if (plan.LogDir.empty()) return;
  std::map<std::string, std::string> names;
  for (const std::string& port : plan.Ports) {
    const auto [at, added] = names.emplace(LogFileName(port), port);
    if (!added) throw EUsage("ports " + at->second + " and " + port + " would share the log " + at->first);
  }
}

// The options a run refuses (exit 2) before it reads or touches anything.
TRunPlan CheckedPlan(const TParsed& parsed, TCliContext& context, bool upgrade) {
  TRunPlan plan = MakePlan(parsed, context, upgrade);
  CheckRecords(plan);
  return plan;
}

// The command args name; a usage error when there is none.
const TCommand& CommandOf(const std::vector<std::string>& args) {
  if (args.empty()) throw EUsage("no command given");
  const TCommand* command = FindCommand(args[0]);
  if (!command) throw EUsage("unknown command '" + args[0] + "'");
  return *command;
}

// A station serves boards on serial lines: a port that is no serial line (or
// no port name) is refused now, not looked at every second for ever. A port
// that is missing may yet come (a USB adapter plugged in later).
void CheckStationPorts(const TRunPlan& plan, TCliContext& context) {
  for (const std::string& port : plan.Ports) {
    TCOMSocket socket(context.MakeSerial(), *context.Clock);
    socket.WatchStop(context.Stop);
    if (socket.Connect(port, BlcHandshakeBaudRate)) continue;
    const TPortError error = socket.LastError();
    if (error.Fault == pfNotSerial || error.Fault == pfBadName)
      throw EEnded(esPort, PortDiagnostic(port, error, socket.Naming()));
  }
}

// The command's serial devices, each writing what passes through it to the
// trace when one is asked for.
TCliContext Tracing(TCliContext& context, const TRunPlan& plan, std::shared_ptr<TTraceFile>& trace) {
  TCliContext tracing = context;
  if (plan.Trace.empty()) return tracing;
  trace = std::make_shared<TTraceFile>(plan.Trace);
  if (!trace->IsOpen()) throw EFCreateError(plan.Trace, ErrnoText(errno));
  trace->SetShared(plan.Ports.size() > 1);
  tracing.MakeSerial = [trace, make = context.MakeSerial] {
    return std::make_unique<TTracingSerialDevice>(make(), trace);
  };
  return tracing;
}

// The file read, judged (and the font table saved) once for every run, so
// that what is recorded is what was sent. The keys trusted: those given, and
// the system's trust file when it is there. A station with a file it cannot
// send ends at once.
TPreparedFile Prepare(const TRunPlan& plan, TCliContext& context) {
  TTrustPolicy trust;
  for (const std::string& key : plan.TrustKeys) trust.AddKeyFile(key);
  trust.AddTrustFile(context.TrustFile);
  TPreparedFile prepared = plan.Upgrade ? PrepareUpgrade(plan.File, nullptr, &trust)
                                        : PrepareFontUpload(plan.File, FontTableFileName, nullptr, &trust);
  // A stop while the file was read (a share that hangs) is what ended the
  // reading: a stop, not a file error.
  if (prepared.Result != orCompleted && StopRequested(context.Stop)) prepared.Result = orStopped;
  if (plan.Station && prepared.Result != orCompleted) {
    const TRunOutcome outcome{prepared.Result, -1, tmFlash, {}, prepared.Error, prepared.Reason};
    TRunFacts facts;
    facts.Port = plan.Ports[0];
    facts.File = plan.File;
    facts.Prepared = &prepared;
    facts.Outcome = &outcome;
    throw EEnded(ResultKind(prepared.Result).Exit, Diagnostic(facts));
  }
  return prepared;
}

// The store --results names, opened before any device is touched; what it
// has to say of its spool goes to standard error.
std::unique_ptr<TRecordStore> OpenResults(const TRunPlan& plan, TStoreOptions options, TConsole& console,
                                          TCliContext& context) {
  if (plan.Results.empty()) return nullptr;
  std::string reason;
  TFileLock::TOutcome lock = TFileLock::loHeld;
  options.Notice = [&console](const std::string& line) { console.Err("kelvo: " + line); };
  std::unique_ptr<TRecordStore> results = OpenRecordStore(plan.Results, options, reason, &lock);
  if (results) return results;
  // Another program's lock held past the bound, or a stop while it was
  // waited for: nothing was touched yet, and the record could not be made.
  const std::string shown = ShownTarget(plan.Results);
  const std::string line = "cannot write the results file " + shown + ": " + reason;
  if (lock == TFileLock::loStopped) throw EEnded(ExitStatusOf(orStopped, context), line);
  if (lock == TFileLock::loTimedOut) throw EEnded(esRecords, line);
  if (StoreKindOf(plan.Results) != skCsv) throw EEnded(esRecords, "cannot write the records " + shown + ": " + reason);
  throw EFCreateError(plan.Results, reason);
}

// The template of each board's own values, read and judged before any port
// is touched; its counters and lists need a database to hand them out once.
std::unique_ptr<TProvisioning> ReadProvisioning(const TRunPlan& plan, const TPreparedFile& prepared) {
  if (plan.Provision.empty() || prepared.Result != orCompleted) return nullptr;
  auto provisioning = std::make_unique<TProvisioning>();
  provisioning->Template = ReadProvisionTemplate(plan.Provision, prepared.Image);
  provisioning->Given = GivenValues(provisioning->Template, plan.Sets, plan.Provision);
  for (const provision::TField& f : provisioning->Template.Fields) {
    const bool handedOut = f.Source.Kind == provision::skCounter || f.Source.Kind == provision::skList;
    if (handedOut && !provisioning->Given.count(f.Name) && (plan.Results.empty() || StoreKindOf(plan.Results) == skCsv))
      throw EUsage("the template's field " + f.Name + " takes its values from a " +
                   (f.Source.Kind == provision::skList ? "list" : "counter") +
                   ", handed out once through --results: a database (.db, odbc:), not " +
                   (plan.Results.empty() ? std::string("none") : "a CSV file"));
  }
  provisioning->Holder = plan.StationName + "/" + std::to_string(ThisProcessId());
  return provisioning;
}

// The values' makers set up with the store; and the numbers an earlier kelvo
// on this station reserved and never settled (it was killed) made void.
void StartProvisioning(TProvisioning& provisioning, const TRunPlan& plan, TRecordStore* results, TConsole& console,
                       TCliContext& context) {
  provisioning.Maker = std::make_unique<provision::TValueMaker>(provisioning.Template, results, RunProgram, context.Stop);
  std::string reason;
  if (!provisioning.Maker->Load(reason)) throw EKelvoError("Cannot use the template " + plan.Provision, reason);
  if (!results || !provisioning.Template.NeedsStore()) return;
  const std::string prefix = plan.StationName + "/";
  uint64_t voided = 0;
  const bool done =
      results->VoidStale(prefix, [&prefix](const std::string& holder) { return HolderEnded(prefix, holder); }, voided);
  if (!done)
    console.Err("kelvo: cannot look for numbers an ended kelvo left reserved in " + ShownTarget(plan.Results) + ": " +
                results->Failure());
  else if (voided > 0)
    console.Err(Format("kelvo: %llu number%s reserved by a kelvo on %s that ended without its board's result %s void now",
                       static_cast<unsigned long long>(voided), voided == 1 ? "" : "s", plan.StationName.c_str(),
                       voided == 1 ? "is" : "are"));
}

// At the end, what is still spooled is offered to the database once more;
// what it still will not take stays in the spool, said.
int SendSpooled(TRecordStore* results, const TRunPlan& plan, TConsole& console, int status) {
  if (!results) return status;
  TRecordStore::TSpoolCount count;
  // Not waited for again when a record has just waited its bound for it.
  if (results->Flush(count, false) || count.Left == 0) return status;
  console.Err(Format("kelvo: %llu record%s kept in %s for %s: %s", static_cast<unsigned long long>(count.Left),
                     count.Left == 1 ? " is" : "s are", count.Spool.c_str(), ShownTarget(plan.Results).c_str(),
                     results->Failure().c_str()));
  return status;
}

// upgrade and fonts: the plan, the checks, the file prepared once, then one
// run, all ports at once, or a station.
int RunOperation(const TParsed& parsed, TCliContext& context, bool upgrade) {
  const TRunPlan plan = CheckedPlan(parsed, context, upgrade);
  if (!plan.LogDir.empty()) CheckFolder(plan.LogDir, !plan.DryRun, context);
  const TStoreOptions storeOptions = RecordStoreOptions(parsed, plan.Results, context);
  const TPreparedFile prepared = Prepare(plan, context);
  if (plan.DryRun) return DryRun(plan, prepared, context);
  const std::unique_ptr<TProvisioning> provisioning = ReadProvisioning(plan, prepared);
  // The ports are looked at only for a file that can be sent.
  if (plan.Station) CheckStationPorts(plan, context);
  std::shared_ptr<TTraceFile> trace;
  TCliContext tracing = Tracing(context, plan, trace);
  TConsole console(context, plan.Ports.size());
  const std::unique_ptr<TRecordStore> results = OpenResults(plan, storeOptions, console, context);
  if (provisioning) StartProvisioning(*provisioning, plan, results.get(), console, context);
  TProductionLine line(tracing, plan, prepared, console, results.get(), provisioning.get());
  int status = plan.Station ? line.Serve() : line.RunAll();
  status = SendSpooled(results.get(), plan, console, status);
  if (const std::string failure = console.OutFailure(); !failure.empty()) {
    console.Err("kelvo: cannot write the log to standard output: " + failure);
    if (status == esOk) status = esRecords;
  }
  if (trace && !trace->Failure().empty()) {
    console.Err("kelvo: cannot write the trace " + plan.Trace + ": " + trace->Failure());
    if (status == esOk) status = esRecords;
  }
  return status;
}

}  // namespace

int Upgrade(const TParsed& parsed, TCliContext& context) { return RunOperation(parsed, context, true); }

int Fonts(const TParsed& parsed, TCliContext& context) { return RunOperation(parsed, context, false); }

int CheckKelvo(const std::vector<std::string>& args, TCliContext& context, std::string& error) {
  try {
    const TCommand& command = CommandOf(args);
    const TParsed parsed = Parse(args, command.Table);
    if (command.Run == Upgrade || command.Run == Fonts) CheckedPlan(parsed, context, command.Run == Upgrade);
    return esOk;
  } catch (const EUsage& e) {
    error = e.what();
    return esUsage;
  } catch (const std::exception&) {
    return esOk;  // not the options' fault: the run says it with its own status
  }
}

int RunKelvo(const std::vector<std::string>& args, TCliContext& context) {
  try {
    const std::string name = args.empty() ? std::string() : args[0];
    if (name == "--help" || name == "-h" || name == "help") {
      context.Out << MainHelp();
      return esOk;
    }
    if (name == "--version" || name == "version") {
      context.Out << "kelvo " KELVO_VERSION "\n";
      return esOk;
    }
    const TCommand& command = CommandOf(args);
    if (args::AsksForHelp(args)) {
      context.Out << CommandHelp(command.Table);
      return esOk;
    }
    return command.Run(Parse(args, command.Table), context);
  } catch (const EUsage& e) {
    context.Err << "kelvo: " << e.what() << "\nTry 'kelvo --help'.\n";
    return esUsage;
  } catch (const EEnded& e) {
    context.Err << "kelvo: " << e.what() << "\n";
    return e.Status;
  } catch (const EKelvoError& e) {
    context.Err << "kelvo: " << e.what() << (e.Reason().empty() ? "" : ": " + e.Reason()) << "\n";
    return esFile;
  } catch (const std::exception& e) {
    context.Err << "kelvo: " << e.what() << "\n";
    return esInternal;
  }
}

}  // namespace kelvo::cli
