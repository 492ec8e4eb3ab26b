#pragma once
// One run on one port as the line's engine hosts it: its serial port, its
// log (as events, and in a log file of its own when asked), and the counts
// its result and record need.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "app/Operations.h"
#include "base/FileOwner.h"
#include "line/Events.h"
#include "line/LineContext.h"
#include "records/Record.h"

namespace kelvo::line {

class TPortRun : public TSendHost {
 public:
  TPortRun(TLineContext& context, TEventStream& events, TWhere where, uint32_t speed);

  const TWhere& Where() const { return Where_; }
  // The run's exact log in a file of its own, as it happens; false (with the
  // system's reason) when it cannot be created.
  bool OpenLogFile(const std::string& path, std::string& reason);
  // The pages the whole run will send (the time left then covers the run).
  void ExpectPages(uint64_t pages, uint64_t bytes);
  void RunEnded();

  double Seconds() const;
  uint64_t PagesSent() const { return Sent[0].Pages + Sent[1].Pages + Sent[2].Pages; }
  uint64_t BytesSent() const { return Sent[0].Bytes + Sent[1].Bytes + Sent[2].Bytes; }
  uint64_t Retries() const { return RetryCount; }
  // Each time the port came back after going away and the run began again.
  unsigned Reconnects() const { return ReconnectCount; }
  void Reconnected() { ++ReconnectCount; }
  // When the attempt under way began (UTC, ISO 8601), for its record; a
  // return begins another.
  std::string AttemptStarted = UtcNowText();
  // Why the log file stopped taking lines ("" while it took them all).
  const std::string& LogFailure() const { return LogFailedWith; }
  // The run's end as an event: its counts filled in.
  TRunEnded Ended(TOperationResult result, int exit) const;

  // TSendHost
  TCOMSocket& Port() override { return Socket; }
  std::string PortName() const override { return Where_.Port; }
  uint32_t Speed() const override { return Speed_; }
  void Log(const std::string& line) override;
  const TStopRequest* StopRequest() override { return Context.Stop; }
  void TransferStarted(TTargetMemory target, uint32_t pageSize, uint32_t pageCount) override;
  void PageAttempted(uint32_t index, bool acknowledged) override;

 private:
  TProgressed Progress() const;
  TLineContext& Context;
  TEventStream& Events;
  TWhere Where_;
  uint32_t Speed_;
  TCOMSocket Socket;
  TFileOwner LogFile;
  std::string LogFailedWith;
  TTargetMemory Target = tmFlash;
  uint32_t PageSize = 0, SectionPages = 0, SectionDone = 0;
  uint64_t TotalPages = 0, TotalBytes = 0, RetryCount = 0;
  unsigned ReconnectCount = 0;
  struct TSent {
    uint64_t Pages = 0, Bytes = 0;
  } Sent[TargetMemoryCount];
  std::chrono::steady_clock::time_point RunStart = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> RunEnd;
};

}  // namespace kelvo::line
