#pragma once
// The production line: one prepared file sent to every port at once, or to
// one board after another on each port (a station), each run recorded as it
// ends. No run's thread lets an error escape: it becomes that run's outcome.
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Operations.h"
#include "base/FileOwner.h"
#include "cli/Console.h"
#include "cli/Report.h"
#include "cli/RunHost.h"
#include "provision/Values.h"
#include "records/RecordQueue.h"
#include "records/RecordStore.h"

namespace kelvo::cli {

// How long a station waits for a port that went away mid-run to come back.
constexpr uint32_t StationReconnectSeconds = 30;

// What the command was asked to do.
struct TRunPlan {
  bool Upgrade = true;
  std::vector<std::string> Ports;
  std::string File;
  uint32_t Speed = FontDefaultSpeed;
  TRunStyle Style;
  bool Station = false;
  std::string LogDir, Results, Trace;
  // What each record says of who, where and what: --station-name (this
  // computer's name by default), --operator, --lot, --board.
  std::string StationName, Operator, Lot, Board;
  uint32_t WaitSeconds = 0;       // how long a port that is not there yet is waited for
  uint32_t ReconnectSeconds = 0;  // how long one that went away mid-run is waited for (0: not)
  std::vector<std::string> TrustKeys;  // --trust key files
  std::string Provision;               // --provision: the template
  std::vector<std::string> Sets;       // --set NAME=VALUE
  bool DryRun = false;                 // --dry-run: no port, nothing reserved
  bool BoardFromStdin = false;         // a station's boards named by scans on standard input
};

// Each board's own values: the template, --set's values, and what makes the
// rest; a board's reservations are held under Holder ("station/pid").
struct TProvisioning {
  provision::TTemplate Template;
  std::map<std::string, std::string> Given;
  std::unique_ptr<provision::TValueMaker> Maker;
  std::string Holder;
};

// What one board's run writes of its own: the record its reservations go
// to, its values as shown, and its copy of the file with them patched in.
struct TBoardRun {
  std::string RecordId;
  std::string Board;  // its name (--board, a scan), else its first counter's value, "" for none
  std::vector<std::pair<std::string, std::string>> Shown;
  bool Reserved = false;
  std::unique_ptr<TPreparedFile> Patched;
};

// A port's name as a file name: the characters a file name cannot hold
// become _; a station's boards each get their own ("ttyUSB0-3.log").
std::string LogFileName(const std::string& port, unsigned board = 0);

// The number a station's first board on port gets: one past the highest whose
// log is in folder already, so that a station started again never writes over
// an earlier session's logs.
unsigned FirstBoard(const std::string& folder, const std::string& port);

class TProductionLine {
 public:
  TProductionLine(TCliContext& context, const TRunPlan& plan, const TPreparedFile& prepared, TConsole& console,
                  TRecordStore* results, const TProvisioning* provisioning = nullptr);
  // Every port at once, each its own complete run; one device's failure never
  // stops the others. The exit status of the first port, in the order given,
  // that failed.
  int RunAll();
  // Each port, one board after another, until the stop request.
  int Serve();

 private:
  TRunOutcome RunOne(TCliHost& host, const std::string& label, TBoardRun& board) noexcept;
  // The board's values made and its copy of the file patched with them;
  // false (outcome set) when it cannot have them.
  bool Provide(TCliHost& host, TBoardRun& board, TRunOutcome& outcome);
  // A run's end: its time stopped, its record written, its numbers settled.
  void Ended(TCliHost& host, const std::string& label, const TRunOutcome& outcome, const TBoardRun& board) noexcept;
  void Report(TCliHost& host, const TRunOutcome& outcome, int status);
  void ServePort(size_t index) noexcept;
  // A thread for body, or none (outcome set to the failure) when the system
  // will not start one.
  std::thread Start(std::function<void()> body, TRunOutcome& outcome);
  // Each host's run in a thread of its own, all at once.
  void RunEach(std::vector<std::unique_ptr<TCliHost>>& hosts, std::vector<TRunOutcome>& outcomes,
               std::vector<TBoardRun>& boards);
  // A run's host on port, with its log file in --log-dir when one is asked.
  std::unique_ptr<TCliHost> MakeHost(size_t index, const std::string& port, TRunStyle style,
                                     const std::string& logName);
  void StartEvent(const std::string& port, const TBoardRun& board);
  // The next scan of a board's identity, waited for; false at the stop.
  bool NextScan(const std::string& port, std::string& board);
  // A port that is not there (not plugged in yet) waited for, up to
  // --wait, said once; one held by another program is not waited for.
  void WaitForPort(const std::string& port);
  // A port that went away mid-run waited for, up to --reconnect, each
  // return said and counted: true when it is back and the run is to begin
  // again, false when the run ends with outcome (which a stop meanwhile sets).
  // The attempt that lost its port is recorded as "port gone" once the port
  // is back, before the run begins again under label.
  bool AwaitReturn(TCliHost& host, TRunOutcome& outcome, const std::string& label, const TBoardRun& board);
  enum TLook : uint8_t { lkAnswers, lkNoBoard, lkHeld };
  TLook Look(const std::string& port);
  // Waits until a boot loader answers on port (present) or no longer does;
  // false when the station is asked to stop meanwhile.
  bool WaitForBoard(const std::string& port, bool present);
  // One board on a station's port: false when the station is to stop.
  bool ServeBoard(size_t index, unsigned board);
  // The attempt's record; result names it when it is not the outcome's own.
  void Record(const std::string& label, const TCliHost& host, const TRunOutcome& outcome, int status,
              const TBoardRun& board, const char* result = nullptr);
  TRunFacts Facts(TCliHost& host, const TRunOutcome& outcome) const;
  // Standard error says it once; the command exits with it when no device failed.
  void RecordFailed(const std::string& what);
  TCliContext& Context;
  const TRunPlan& Plan;
  const TPreparedFile& Prepared;
  TConsole& Console;
  TRecordStore* Results;
  const TProvisioning* Provisioning;
  std::shared_ptr<class TScans> Scans;
  // The records, written in order while the runs go on (a slow store never
  // holds a port); drained before the line reports.
  TRecordQueue Records;
  std::mutex Lock;
  bool RecordsFailed = false;
  std::vector<std::string> Said;
};

}  // namespace kelvo::cli
