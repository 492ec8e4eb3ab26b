#include "cli/Cli.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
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
#include "cli/LineConsole.h"
#include "cli/Platform.h"
#include "line/Line.h"
#include "line/Provisioning.h"
#include "line/Run.h"
#include "line/StationState.h"
#include "serve/PageServer.h"
#include "serial/COMSocket.h"

namespace kelvo::cli {

namespace {

// Numbers of each counter a station leases ahead: a few boards' worth,
// refilled at half.
constexpr uint32_t DefaultLease = 16;

// What the command was asked to do: the line's plan, and how the console
// shows it.
struct TCommandPlan : line::TRunPlan {
  TRunStyle Style;
  bool Serve = false;  // --serve: the station's page
  serve::TServeOptions Page;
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
void PlanRecords(const TParsed& p, line::TRunPlan& plan) {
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

// Each board's own values: the template, --set's values, how long a board
// waits for them, and the lease.
void PlanValues(const TParsed& p, TCommandPlan& plan) {
  plan.Provision = p.Value(options::Provision);
  plan.Sets = p.All(options::Set);
  plan.WaitValuesSeconds = p.Number(options::WaitValues, 0, 86400, 0);
  // A station's and several ports' boards take their numbers from a lease;
  // one board on one port has its own reserved as it comes.
  plan.Lease = p.Number(options::Lease, 0, 100000, plan.Station || plan.Ports.size() > 1 ? DefaultLease : 0);
  if (plan.Provision.empty()) {
    if (!plan.Sets.empty()) throw EUsage("--set gives a value to a --provision template's field");
    if (plan.WaitValuesSeconds > 0) throw EUsage("--wait-values waits for a --provision template's values");
    if (p.Has(options::Lease)) throw EUsage("--lease leases the numbers of a --provision template's counters and lists");
  }
}

// --serve: where a station's page is served, and under which names.
void PlanPage(const TParsed& p, TCommandPlan& plan) {
  plan.Serve = p.Has(options::Serve);
  if (!plan.Serve) {
    if (p.Has(options::ServeName)) throw EUsage("--serve-name names --serve's page");
    return;
  }
  if (!plan.Station) throw EUsage("--serve serves a station's page: it needs --station");
  std::string reason;
  if (!serve::ParseListen(p.Value(options::Serve), plan.Page.Listen, reason)) throw EUsage(reason);
  plan.Page.Names = p.All(options::ServeName);
  // Every address: this computer's own name reaches it too.
  if (plan.Page.Listen.Host.empty()) plan.Page.Names.push_back(HostName());
}

TCommandPlan MakePlan(const TParsed& p, TCliContext& context, bool upgrade) {
  TCommandPlan plan;
  plan.Upgrade = upgrade;
  plan.Ports = PlanPorts(p, context, upgrade);
  plan.File = p.One(upgrade ? "firmware file" : "font sheet");
  plan.Style.Json = p.Has(options::Json);
  plan.Style.Quiet = p.Has(options::Quiet);
  plan.Station = p.Has(options::Station);
  if (plan.Style.Json && plan.Style.Quiet) throw EUsage("--quiet and --json exclude each other");
  if (!upgrade && p.Has(options::Speed)) plan.Speed = SpeedOption(p.Value(options::Speed));
  plan.Trace = p.Value(options::Trace);
  plan.LogDir = p.Value(options::LogDir);
  plan.WaitSeconds = p.Number(options::Wait, 0, 86400, 0);
  plan.TrustKeys = p.All(options::Trust);
  PlanRecords(p, plan);
  if (upgrade) PlanValues(p, plan);
  PlanPage(p, plan);
  plan.DryRun = p.Has(options::DryRun);
  // A station's boards are many: one name for all of them would give every
  // board the first one's numbers.
  if (!plan.Provision.empty() && p.Has(options::Station) && !plan.Board.empty())
    throw EUsage("--board names one board, and a station serves many: name each with --board-from-stdin");
  // A station's boards are plugged and unplugged by hand: one bumped
  // mid-run is given time to come back.
  plan.ReconnectSeconds = p.Number(options::Reconnect, 0, 86400, plan.Station ? line::StationReconnectSeconds : 0);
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
void CheckRecords(const line::TRunPlan& plan) {
  for (const auto& [option, path] : {std::pair{"--trace", plan.Trace}, std::pair{"--results", plan.Results}})
    if (!path.empty() && SameFile(path, plan.File))
      throw EUsage(std::string(option) + " " + path + " would write over the file to be sent");
  if (plan.LogDir.empty()) return;
  std::map<std::string, std::string> names;
  for (const std::string& port : plan.Ports) {
    const auto [at, added] = names.emplace(line::LogFileName(port), port);
    if (!added) throw EUsage("ports " + at->second + " and " + port + " would share the log " + at->first);
  }
}

// The options a run refuses (exit 2) before it reads or touches anything.
TCommandPlan CheckedPlan(const TParsed& parsed, TCliContext& context, bool upgrade) {
  TCommandPlan plan = MakePlan(parsed, context, upgrade);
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

// upgrade and fonts: the plan and its checks, the file prepared once, then
// a dry run, or the line's run shown on the console.
int RunOperation(const TParsed& parsed, TCliContext& context, bool upgrade) {
  const TCommandPlan plan = CheckedPlan(parsed, context, upgrade);
  if (!plan.LogDir.empty()) CheckFolder(plan.LogDir, !plan.DryRun, context);
  const TStoreOptions storeOptions = RecordStoreOptions(parsed, plan.Results, context);
  const TPreparedFile prepared = line::Prepare(plan, context);
  if (plan.DryRun) return DryRun(plan, prepared, context);
  TConsole console(context, plan.Ports.size());
  TLineConsole shown(console, plan.Style, plan.Station);
  line::TEventStream events;
  events.Add(shown);
  if (context.Events) events.Add(*context.Events);
  // The station's page, listening before any port is touched.
  line::TStationState page;
  serve::TStationContent content(page);
  std::unique_ptr<serve::TPageServer> server;
  if (plan.Serve) {
    events.Add(page);
    server = std::make_unique<serve::TPageServer>(content, plan.Page);
    std::string reason;
    if (!server->Start(reason)) throw line::EEnded(esPort, "cannot serve the station's page: " + reason);
    const std::string& host = plan.Page.Listen.Host.empty() ? plan.Page.Names.back() : plan.Page.Listen.Host;
    console.Err("kelvo: the station's page is at http://" +
                (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                std::to_string(server->Port()) + "/");
  }
  int status = line::RunLine(plan, prepared, context, storeOptions, events);
  if (const std::string failure = console.OutFailure(); !failure.empty()) {
    console.Err("kelvo: cannot write the log to standard output: " + failure);
    if (status == esOk) status = esRecords;
  }
  return status;
}

}  // namespace

int Upgrade(const TParsed& parsed, TCliContext& context) { return RunOperation(parsed, context, true); }

int Fonts(const TParsed& parsed, TCliContext& context) { return RunOperation(parsed, context, false); }

namespace {

// What a command says when it ends before its run, and its status.
int Guarded(TCliContext& context, const std::function<int()>& body) {
  try {
    return body();
  } catch (const EUsage& e) {
    context.Err << "kelvo: " << e.what() << "\nTry 'kelvo --help'.\n";
    return esUsage;
  } catch (const line::EEnded& e) {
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

// The command whose table parsed was read by.
const TCommand& CommandOf(const TParsed& parsed) {
  const TCommand* command = FindCommand(parsed.CommandName());
  if (!command) throw EUsage(std::string("unknown command '") + parsed.CommandName() + "'");
  return *command;
}

}  // namespace

int CheckParsed(const TParsed& parsed, TCliContext& context, std::string& error) {
  try {
    const TCommand& command = CommandOf(parsed);
    if (command.Run != Upgrade && command.Run != Fonts) return esOk;
    const TCommandPlan plan = CheckedPlan(parsed, context, command.Run == Upgrade);
    // A template's own usage errors (a counter with no database to hand it
    // out, --set naming no field) need the template read against the file:
    // found here too, so that a program is refused before it runs.
    if (!plan.Provision.empty() && !plan.DryRun) line::ReadProvisioning(plan, line::Prepare(plan, context));
    return esOk;
  } catch (const EUsage& e) {
    error = e.what();
    return esUsage;
  } catch (const std::exception&) {
    return esOk;  // not the options' fault: the run says it with its own status
  }
}

int CheckKelvo(const std::vector<std::string>& args, TCliContext& context, std::string& error) {
  try {
    return CheckParsed(Parse(args, CommandOf(args).Table), context, error);
  } catch (const EUsage& e) {
    error = e.what();
    return esUsage;
  }
}

int RunParsed(const TParsed& parsed, TCliContext& context) {
  return Guarded(context, [&] { return CommandOf(parsed).Run(parsed, context); });
}

int RunKelvo(const std::vector<std::string>& args, TCliContext& context) {
  return Guarded(context, [&] {
    const std::string name = args.empty() ? std::string() : args[0];
    if (name == "--help" || name == "-h" || name == "help") {
      context.Out << MainHelp();
      return static_cast<int>(esOk);
    }
    if (name == "--version" || name == "version") {
      context.Out << "kelvo " KELVO_VERSION "\n";
      return static_cast<int>(esOk);
    }
    const TCommand& command = CommandOf(args);
    if (args::AsksForHelp(args)) {
      context.Out << CommandHelp(command.Table);
      return static_cast<int>(esOk);
    }
    return command.Run(Parse(args, command.Table), context);
  });
}

}  // namespace kelvo::cli
