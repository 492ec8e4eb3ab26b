#pragma once
// The production line: one prepared file sent to every port at once, or to
// one board after another on each port (a station), each run recorded as it
// ends, and all of it told as events. No run's thread lets an error escape:
// it becomes that run's outcome.
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Operations.h"
#include "base/FileOwner.h"
#include "line/Events.h"
#include "line/Plan.h"
#include "line/Provisioning.h"
#include "line/LineContext.h"
#include "line/PortRun.h"
#include "line/Report.h"
#include "provision/Values.h"
#include "records/RecordQueue.h"
#include "records/RecordStore.h"

namespace kelvo::line {

// What one board's run writes of its own: the record its reservations go
// to, its values as shown, and its copy of the file with them patched in.
struct TBoardRun {
  std::string RecordId;  // made at the board's first try at its values, kept by the tries after
  provision::THeldNumbers Held;  // the numbers its tries got, for the next
  std::string Recorded;  // the id of the attempt's final record, once it is written
  std::string Board;  // its name (--board, a scan), else its first counter's value, "" for none
  std::vector<std::pair<std::string, std::string>> Shown;
  std::unique_ptr<TPreparedFile> Patched;
  uint32_t WaitedMs = 0;  // how long it waited, untouched, for its values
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
  TProductionLine(TLineContext& context, const TRunPlan& plan, const TPreparedFile& prepared, TEventStream& events,
                  TRecordStore* results, const TProvisioning* provisioning = nullptr);
  // Every port at once, each its own complete run; one device's failure never
  // stops the others. The exit status of the first port, in the order given,
  // that failed.
  int RunAll();
  // Each port, one board after another, until the stop request.
  int Serve();

 private:
  TRunOutcome RunOne(TPortRun& host, TBoardRun& board) noexcept;
  // The board's values made and its copy of the file patched with them;
  // false (outcome set) when it cannot have them.
  bool Provide(TPortRun& host, TBoardRun& board, TRunOutcome& outcome);
  // A board without its values waits for them where it is, untouched (a
  // station's board, or with --wait-values a run's): told once, asked again
  // every few seconds; true once they came, false when the board left, the
  // wait ran out or the stop came (outcome says which).
  bool AwaitValues(TPortRun& host, TBoardRun& board, TRunOutcome& outcome);
  // A run's end: its time stopped, its record written, its numbers settled.
  void Ended(TPortRun& host, const TRunOutcome& outcome, TBoardRun& board) noexcept;
  // The run's end told, with what failed and why.
  void Report(TPortRun& host, const TRunOutcome& outcome, int status, const TBoardRun& board);
  void ServePort(size_t index) noexcept;
  // The station no longer serves port index, and why.
  void Stopped(size_t index, const std::string& reason) noexcept;
  // A thread for body, or none (outcome set to the failure) when the system
  // will not start one.
  std::thread Start(std::function<void()> body, TRunOutcome& outcome);
  // Each host's run in a thread of its own, all at once.
  void RunEach(std::vector<std::unique_ptr<TPortRun>>& hosts, std::vector<TRunOutcome>& outcomes,
               std::vector<TBoardRun>& boards);
  // A run's host on port, with its log file in --log-dir when one is asked.
  std::unique_ptr<TPortRun> MakeHost(TWhere where, const std::string& logName);
  void StartEvent(const TPortRun& host, const TBoardRun& board);
  // The next scan of a board's identity, waited for; false at the stop.
  bool NextScan(const TWhere& where, std::string& board);
  // A port that is not there (not plugged in yet) waited for, up to
  // --wait, said once; one held by another program is not waited for.
  void WaitForPort(const TWhere& where);
  // A port that went away mid-run waited for, up to --reconnect, each
  // return said and counted: true when it is back and the run is to begin
  // again, false when the run ends with outcome (which a stop meanwhile sets).
  // The attempt that lost its port is recorded as "port gone" once the port
  // is back, before the run begins again.
  bool AwaitReturn(TPortRun& host, TRunOutcome& outcome, const TBoardRun& board);
  enum TLook : uint8_t { lkAnswers, lkNoBoard, lkHeld };
  TLook Look(const std::string& port);
  // Waits until a boot loader answers on port (present) or no longer does;
  // false when the station is asked to stop meanwhile.
  bool WaitForBoard(const TWhere& where, bool present);
  // One board on a station's port: false when the station is to stop.
  bool ServeBoard(size_t index, unsigned board);
  // The attempt's record, and its id ("" with no store); result names it
  // when it is not the outcome's own.
  std::string Record(const TPortRun& host, const TRunOutcome& outcome, int status, const TBoardRun& board,
                     const char* result = nullptr);
  TRunFacts Facts(TPortRun& host, const TRunOutcome& outcome) const;
  // Told once; the command exits with it when no device failed.
  void RecordFailed(const std::string& what);
  TLineContext& Context;
  const TRunPlan& Plan;
  const TPreparedFile& Prepared;
  TEventStream& Events;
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

}  // namespace kelvo::line
