#include "line/Line.h"

#include <cctype>
#include <cerrno>
#include <deque>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/FileAccess.h"
#include "base/SystemError.h"
#include "base/Text.h"
#include "base/Version.h"
#include "provision/Patch.h"

namespace kelvo::line {

namespace {

// How a station looks for a boot loader: a version request at 9600 baud
// about once a second, and a second's wait for its answer.
constexpr uint32_t StationLookMs = 1000;
// How often a board waiting for its values asks for them again.
constexpr uint32_t ValuesAgainMs = 3000;

}  // namespace

// One look: whether a boot loader answers on port now, or the port is held
// by another program (which tells nothing of the board).
TProductionLine::TLook TProductionLine::Look(const std::string& port) {
  TCOMSocket socket(Context.MakeSerial(), *Context.Clock);
  socket.WatchStop(Context.Stop);  // a network port's connect can take seconds
  if (!socket.Connect(port, BlcHandshakeBaudRate)) return socket.LastError().Fault == pfBusy ? lkHeld : lkNoBoard;
  // A look is logged only when a boot loader answers.
  TQuietObserver observer(Context.Stop);
  uint8_t version = 0;
  const bool answered = ReadProtocolVersion(socket, observer, version, StationLookMs).Result == trCompleted;
  socket.Close();
  return answered ? lkAnswers : lkNoBoard;
}

namespace {

// Sleeps up to ms, looking at the stop request; false once it is made.
bool StationPause(TLineContext& context, uint32_t ms) {
  for (uint32_t slept = 0; slept < ms; slept += 50) {
    if (StopRequested(context.Stop)) return false;
    context.Clock->SleepMs(50);
  }
  return !StopRequested(context.Stop);
}

}  // namespace

namespace {

// Whether Windows keeps name (with any extension) for a device: COM3.log
// would be the port itself, not a file.
bool DeviceName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
  return name.size() == 4 && (name.rfind("COM", 0) == 0 || name.rfind("LPT", 0) == 0) && name[3] >= '1' && name[3] <= '9';
}

}  // namespace

std::string LogFileName(const std::string& port, unsigned board) {
  std::string name = port;
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') c = '_';
  if (!board && DeviceName(name)) name += '_';
  return name + (board ? "-" + std::to_string(board) : std::string()) + ".log";
}

unsigned FirstBoard(const std::string& folder, const std::string& port) {
  const std::string stem = LogFileName(port);
  const std::string head = stem.substr(0, stem.size() - 4) + "-";
  unsigned highest = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(head, 0) != 0 || name.size() <= head.size() + 4 || name.compare(name.size() - 4, 4, ".log") != 0)
      continue;
    const std::string number = name.substr(head.size(), name.size() - head.size() - 4);
    if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) continue;
    const unsigned n = static_cast<unsigned>(std::stoul(number));
    if (n > highest) highest = n;
  }
  return highest + 1;
}

// The scans a station's boards are named by, read from its standard input
// on a thread of their own (a read of a console cannot be stopped: the
// thread is left to end with the process), and taken one a board.
class TScans {
 public:
  static std::shared_ptr<TScans> Start(std::istream& in) {
    auto scans = std::make_shared<TScans>();
    std::thread([scans, &in] {
      for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.empty()) continue;
        const std::lock_guard<std::mutex> lock(scans->Lock);
        scans->Lines.push_back(line);
      }
      const std::lock_guard<std::mutex> lock(scans->Lock);
      scans->Ended = true;
    }).detach();
    return scans;
  }
  enum TTake : uint8_t { tkScan, tkNone, tkEnded };
  TTake Take(std::string& line) {
    const std::lock_guard<std::mutex> lock(Lock);
    if (Lines.empty()) return Ended ? tkEnded : tkNone;
    line = Lines.front();
    Lines.pop_front();
    return tkScan;
  }

 private:
  std::mutex Lock;
  std::deque<std::string> Lines;
  bool Ended = false;
};

TProductionLine::TProductionLine(TLineContext& context, const TRunPlan& plan, const TPreparedFile& prepared,
                                 TEventStream& events, TRecordStore* results, const TProvisioning* provisioning)
    : Context(context),
      Plan(plan),
      Prepared(prepared),
      Events(events),
      Results(results),
      Provisioning(provisioning),
      Records(
          [this](const TRecord& record) {
            if (!Results->Write(record))
              RecordFailed("cannot write the results file " + ShownTarget(Plan.Results) + ": " + Results->Failure());
          },
          [&context](std::function<void()> body) { return context.StartThread(std::move(body)); }) {
  if (Plan.BoardFromStdin && Context.In) Scans = TScans::Start(*Context.In);
}

bool TProductionLine::NextScan(const TWhere& where, std::string& board) {
  if (!Scans) return true;
  for (bool said = false;; said = true) {
    switch (Scans->Take(board)) {
      case TScans::tkScan: return true;
      case TScans::tkEnded:
        // No more names: the boards that come get new values of their own.
        board.clear();
        return true;
      case TScans::tkNone: break;
    }
    if (!said) Events.Emit(TScanWanted{where});
    if (!StationPause(Context, 50)) return false;
  }
}

namespace {

// Whether port can be opened now; fault says why not. A port behind a
// serial server is there only once its line's settings are taken: a server
// such as ser2net accepts the connection (and may agree to RFC 2217) before
// it has opened its device, and closes it when the device is not there.
bool PortThere(TLineContext& context, const std::string& port, TPortFault& fault) {
  TCOMSocket probe(context.MakeSerial(), *context.Clock);
  probe.WatchStop(context.Stop);
  const bool opened = IsNetworkPortText(port) ? probe.Connect(port, BlcHandshakeBaudRate)
                                              : probe.SetPort(port) && probe.Open();
  fault = probe.LastError().Fault;
  probe.Close();
  return opened;
}

}  // namespace

void TProductionLine::WaitForPort(const TWhere& where) {
  if (Plan.WaitSeconds == 0) return;
  const std::string& port = where.Port;
  const uint32_t start = Context.Clock->TickMs(), limitMs = Plan.WaitSeconds * 1000u;
  for (bool said = false;; said = true) {
    TPortFault fault = pfNone;
    if (PortThere(Context, port, fault) || fault != pfMissing) return;
    if (!said) Events.Emit(TPortWaiting{where, Plan.WaitSeconds});
    // A port that comes is taken within a tenth of a second; a stop ends the wait.
    if (Context.Clock->TickMs() - start >= limitMs || !StationPause(Context, 100)) return;
  }
}

bool TProductionLine::AwaitReturn(TPortRun& host, TRunOutcome& outcome, const TBoardRun& board) {
  if (outcome.Result != orPortError || outcome.Transfer.Reason != rnGone || Plan.ReconnectSeconds == 0 ||
      host.Reconnects() >= MaxReconnects)
    return false;
  const std::string& port = host.PortName();
  const std::string where = GonePlace(outcome);
  Events.Emit(TPortGone{host.Where(), where, Plan.ReconnectSeconds});
  const uint32_t start = Context.Clock->TickMs(), limitMs = Plan.ReconnectSeconds * 1000u;
  for (;;) {
    // Looked for by the name given, every time: a stable name (a by-id link,
    // a COM number) finds the adapter again whatever the system calls it now.
    TPortFault fault = pfNone;
    if (PortThere(Context, port, fault)) break;
    if (Context.Clock->TickMs() - start >= limitMs) return false;
    if (!StationPause(Context, 100)) {
      host.Log(StoppedLine);
      outcome.Result = orStopped;
      return false;
    }
  }
  const uint32_t goneMs = Context.Clock->TickMs() - start;
  // The board may hold half the file: the attempt has its own record.
  Record(host, outcome, esPort, board, "port gone");
  host.Reconnected();
  host.AttemptStarted = UtcNowText();
  TReconnected back{host.Where(), where};
  if (outcome.Transfer.Pages > 0 && outcome.Transfer.Page < outcome.Transfer.Pages) {
    back.Memory = outcome.Memory;
    back.Page = outcome.Transfer.Page + 1;
    back.Pages = outcome.Transfer.Pages;
  }
  back.GoneMs = goneMs;
  back.Count = host.Reconnects();
  back.Most = MaxReconnects;
  Events.Emit(std::move(back));
  return true;
}

namespace {

// A board's identity from its values: its first counter's (not a secret's).
std::string IdentityOf(const provision::TTemplate& t, const std::map<std::string, std::string>& values) {
  for (const provision::TField& f : t.Fields)
    if (f.Source.Kind == provision::skCounter && !f.Secret) {
      const auto value = values.find(f.Name);
      return value == values.end() ? std::string() : value->second;
    }
  return std::string();
}

}  // namespace

bool TProductionLine::Provide(TPortRun& host, TBoardRun& board, TRunOutcome& outcome) {
  using namespace provision;
  if (board.RecordId.empty()) board.RecordId = NewRecordId();
  const TBoardRequest request{Provisioning->Given, host.PortName(), {board.RecordId, board.Board, Provisioning->Holder}};
  TBoardValues values;
  std::string reason;
  const TValuesResult made = Provisioning->Maker->Make(request, values, reason, &board.Held);
  // A board without a name is known by its first number (its serial): its
  // records, a repair's and the summary's count find it by that.
  if (made == vrMade && board.Board.empty()) board.Board = IdentityOf(Provisioning->Template, values.Values);
  if (made == vrMade) {
    board.Patched = std::make_unique<TPreparedFile>(Prepared);
    if (ApplyTemplate(Provisioning->Template, values.Values, board.Patched->Image, nullptr, reason)) {
      for (const TField& f : Provisioning->Template.Fields)
        if (f.Source.Kind >= skCrc16) values.Values[f.Name] = ChecksumValue(f, board.Patched->Image);
      board.Shown = ShownValues(Provisioning->Template, values.Values);
      host.ExpectPages(board.Patched->Pages(), board.Patched->Bytes());
      return true;
    }
    board.Patched.reset();
  }
  outcome = TRunOutcome{};
  outcome.Result = orNoValues;
  outcome.Error = reason;
  return false;
}

bool TProductionLine::AwaitValues(TPortRun& host, TBoardRun& board, TRunOutcome& outcome) {
  const bool station = host.Where().Board > 0;
  if (!station && Plan.WaitValuesSeconds == 0) return false;
  Events.Emit(TValuesWaiting{host.Where(), outcome.Error});
  const uint32_t start = Context.Clock->TickMs();
  for (;;) {
    if (!StationPause(Context, ValuesAgainMs)) {
      outcome = TRunOutcome{};
      outcome.Result = orStopped;
      return false;
    }
    const uint32_t waited = board.WaitedMs = Context.Clock->TickMs() - start;
    // A board taken away meanwhile ends as it would have: without values.
    if (station && Look(host.PortName()) == lkNoBoard) return false;
    if (!station && waited >= Plan.WaitValuesSeconds * 1000u) return false;
    if (Provide(host, board, outcome)) {
      board.WaitedMs = Context.Clock->TickMs() - start;
      Events.Emit(TValuesCame{host.Where(), board.WaitedMs});
      return true;
    }
  }
}

TRunOutcome TProductionLine::RunOne(TPortRun& host, TBoardRun& board) noexcept {
  TRunOutcome outcome;
  try {
    // A file that cannot be sent ends the run before any port is touched.
    if (Prepared.Result == orCompleted) WaitForPort(host.Where());
    // The board's values, its numbers reserved, before its first page.
    const bool provided = !Provisioning || Prepared.Result != orCompleted || Provide(host, board, outcome) ||
                          AwaitValues(host, board, outcome);
    StartEvent(host, board);
    for (const std::string& line : Prepared.Lines) host.Log(line);
    if (!board.Shown.empty()) host.Log(provision::ValuesLine(board.Shown));
    const TPreparedFile& file = board.Patched ? *board.Patched : Prepared;
    // A port that comes back is a new connection: the whole run again, never
    // a resumption (no reply tells which page the device took last).
    if (provided) do
        outcome = Plan.Upgrade ? SendUpgrade(host, file) : SendFontUpload(host, file);
      while (AwaitReturn(host, outcome, board));
  } catch (const std::exception& e) {
    outcome.Result = orInternalError;
    outcome.Error = e.what();
  } catch (...) {
    outcome.Result = orInternalError;
    outcome.Error = "an unknown error";
  }
  Ended(host, outcome, board);
  return outcome;
}

void TProductionLine::Ended(TPortRun& host, const TRunOutcome& outcome, TBoardRun& board) noexcept {
  host.RunEnded();
  try {
    board.Recorded = Record(host, outcome, ExitStatusOf(outcome.Result, Context), board);
  } catch (...) {
    RecordFailed("cannot write the results file " + ShownTarget(Plan.Results));
  }
}

std::string TProductionLine::Record(const TPortRun& host, const TRunOutcome& outcome, int status,
                                    const TBoardRun& board, const char* result) {
  const bool gone = outcome.Result == orPortError && outcome.Transfer.Reason == rnGone;
  TRecord record = RunRecord(Plan.Upgrade ? "upgrade" : "fonts", Plan.File, Prepared, outcome);
  // The final record is the one the board's numbers were reserved for.
  if (!result && !board.RecordId.empty()) record.Id = board.RecordId;
  // Its numbers settled with it: used with a board that completed; void
  // otherwise (spent all the same, since no reply tells what the board
  // holds now).
  if (!result && board.Held.Reserved) record.Settles = outcome.Result == orCompleted ? "used" : "void";
  record.Values = board.Shown.empty() ? std::string() : provision::ValuesJson(board.Shown);
  record.ValuesWaitMs = board.WaitedMs;
  record.Started = host.AttemptStarted;
  record.Port = host.Where().Label();
  if (result) record.Result = result;
  record.Exit = status;
  record.DurationMs = static_cast<int64_t>(host.Seconds() * 1000);
  record.Retries = static_cast<int64_t>(host.Retries());
  record.Reconnects = host.Reconnects();
  record.GoneAt = gone ? GonePlace(outcome) : std::string();
  record.Station = Plan.StationName;
  record.Operator = Plan.Operator;
  record.Lot = Plan.Lot;
  record.Board = board.Board;
  record.BoardNumber = host.Where().Board;
  record.Tool = std::string("kelvo ") + KELVO_VERSION;
  std::string id = Results ? record.Id : std::string();
  if (Results) {
    // On the disk before it waits its turn: a kill loses no record.
    Results->Keep(record);
    Records.Add(std::move(record));
  }
  if (!host.LogFailure().empty())
    RecordFailed("cannot write the log of " + host.PortName() + " in " + Plan.LogDir + ": " + host.LogFailure());
  return id;
}

void TProductionLine::RecordFailed(const std::string& what) {
  {
    std::lock_guard<std::mutex> lock(Lock);
    RecordsFailed = true;
    for (const std::string& said : Said)
      if (said == what) return;
    Said.push_back(what);
  }
  Events.Emit(TNotice{what, true});
}

void TProductionLine::Report(TPortRun& host, const TRunOutcome& outcome, int status, const TBoardRun& board) {
  TRunEnded ended = host.Ended(outcome.Result, status);
  ended.File = Plan.File;
  ended.Diagnostic = Diagnostic(Facts(host, outcome));
  ended.RecordId = board.Recorded;
  ended.Identity = board.Board;
  if (!board.Shown.empty()) ended.Values = provision::ValuesJson(board.Shown);
  Events.Emit(std::move(ended));
}

TRunFacts TProductionLine::Facts(TPortRun& host, const TRunOutcome& outcome) const {
  TRunFacts facts{host.PortName(), Plan.File, &Prepared, &outcome, host.Port().LastError(), host.Port().Naming(),
                  Context.StopSignal ? Context.StopSignal->load() : 0};
  facts.Reconnects = host.Reconnects();
  facts.ReturnWaitS = Plan.ReconnectSeconds;
  return facts;
}

std::unique_ptr<TPortRun> TProductionLine::MakeHost(TWhere where, const std::string& logName) {
  auto host = std::make_unique<TPortRun>(Context, Events, std::move(where), Plan.Speed);
  host->ExpectPages(Prepared.Pages(), Prepared.Bytes());
  if (!Plan.LogDir.empty()) {
    const std::string path = (std::filesystem::path(Plan.LogDir) / logName).string();
    std::string reason;
    if (!host->OpenLogFile(path, reason)) RecordFailed("cannot create the log " + path + ": " + reason);
  }
  return host;
}

void TProductionLine::StartEvent(const TPortRun& host, const TBoardRun& board) {
  TRunStarted started;
  started.At = host.Where();
  started.Command = Plan.Upgrade ? "upgrade" : "fonts";
  started.File = Plan.File;
  started.Sha256 = Prepared.Sha256;
  if (!Prepared.SignedBy.empty()) {
    started.SignedBy = Prepared.SignedBy;
    started.TrustedComment = Prepared.TrustedComment;
  }
  if (!board.Shown.empty()) started.Values = provision::ValuesJson(board.Shown);
  Events.Emit(std::move(started));
}

int TProductionLine::RunAll() {
  std::vector<std::unique_ptr<TPortRun>> hosts;
  for (size_t i = 0; i < Plan.Ports.size(); ++i)
    hosts.push_back(MakeHost(TWhere{Plan.Ports[i], i}, LogFileName(Plan.Ports[i])));
  std::vector<TRunOutcome> outcomes(hosts.size());
  std::vector<TBoardRun> boards(hosts.size());
  for (TBoardRun& board : boards) board.Board = Plan.Board;
  if (hosts.size() == 1)
    outcomes[0] = RunOne(*hosts[0], boards[0]);
  else
    RunEach(hosts, outcomes, boards);
  Events.Emit(TRunsDone{});
  Records.Drain();
  int status = esOk;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const int own = ExitStatusOf(outcomes[i].Result, Context);
    if (status == esOk) status = own;
    Report(*hosts[i], outcomes[i], own, boards[i]);
  }
  return status == esOk && RecordsFailed ? esRecords : status;
}

bool TProductionLine::WaitForBoard(const TWhere& where, bool present) {
  bool saidHeld = false;
  for (;;) {
    const TLook look = Look(where.Port);
    // Held by another program (another station, a terminal): no board is
    // known to have come or gone; it is said once, and the station waits.
    if (look == lkHeld && !saidHeld) {
      Events.Emit(TPortHeld{TWhere{where.Port, where.Index}});  // the port's, no board's
      saidHeld = true;
    }
    if (look != lkHeld && (look == lkAnswers) == present) return true;
    if (!StationPause(Context, StationLookMs)) return false;
  }
}

bool TProductionLine::ServeBoard(size_t index, unsigned board) {
  const std::string& port = Plan.Ports[index];
  const TWhere where{port, index, board};
  if (!WaitForBoard(where, true)) return false;
  TBoardRun run;
  run.Board = Plan.Board;
  if (!NextScan(where, run.Board)) return false;
  Events.Emit(TBoardCame{where, run.Board});
  const std::unique_ptr<TPortRun> host = MakeHost(where, LogFileName(port, board));
  const TRunOutcome outcome = RunOne(*host, run);
  Report(*host, outcome, ExitStatusOf(outcome.Result, Context), run);
  // The next board only once this one has left its boot loader or the port.
  if (outcome.Result == orStopped || !WaitForBoard(where, false)) return false;
  Events.Emit(TBoardGone{where});
  return true;
}

void TProductionLine::ServePort(size_t index) noexcept {
  const std::string& port = Plan.Ports[index];
  try {
    unsigned board = Plan.LogDir.empty() ? 1 : FirstBoard(Plan.LogDir, port);
    while (ServeBoard(index, board)) ++board;
  } catch (const std::exception& e) {
    Stopped(index, std::string("the station stopped serving: ") + e.what());
  } catch (...) {
    Stopped(index, "the station stopped serving");
  }
}

void TProductionLine::Stopped(size_t index, const std::string& reason) noexcept {
  try {
    Events.Emit(TPortStopped{TWhere{Plan.Ports[index], index}, reason});
  } catch (...) {
    // Out of memory: the port's end is told by the station's own end.
  }
}

void TProductionLine::RunEach(std::vector<std::unique_ptr<TPortRun>>& hosts, std::vector<TRunOutcome>& outcomes,
                              std::vector<TBoardRun>& boards) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::thread thread = Start([&, i] { outcomes[i] = RunOne(*hosts[i], boards[i]); }, outcomes[i]);
    if (thread.joinable())
      threads.push_back(std::move(thread));
    else
      Ended(*hosts[i], outcomes[i], boards[i]);
  }
  for (std::thread& t : threads) t.join();
}

std::thread TProductionLine::Start(std::function<void()> body, TRunOutcome& outcome) {
  try {
    return Context.StartThread(std::move(body));
  } catch (const std::system_error& e) {
    // This port's run never starts; the others go on, and it is reported
    // and recorded as a failure of its own.
    outcome = TRunOutcome{};
    outcome.Result = orInternalError;
    outcome.Error = "cannot start a thread for this port's run";
    outcome.Reason = e.code().message();
    return std::thread();
  }
}

int TProductionLine::Serve() {
  Events.Emit(TStationStarted{Plan.Ports, Plan.Upgrade ? "upgrade" : "fonts", Plan.File, Plan.StationName});
  std::vector<std::thread> threads;
  bool startFailed = false;
  for (size_t i = 0; i < Plan.Ports.size(); ++i) {
    TRunOutcome failed;
    std::thread thread = Start([this, i] { ServePort(i); }, failed);
    if (thread.joinable()) {
      threads.push_back(std::move(thread));
      continue;
    }
    Stopped(i, "the station cannot serve this port: " + failed.Error + ": " + failed.Reason);
    startFailed = true;
  }
  for (std::thread& t : threads) t.join();
  Events.Emit(TRunsDone{});
  Records.Drain();
  int status = RecordsFailed ? esRecords : esOk;
  if (startFailed) status = esInternal;
  if (StopRequested(Context.Stop) && Context.StopSignal && *Context.StopSignal) status = 128 + *Context.StopSignal;
  return status;
}

}  // namespace kelvo::line
