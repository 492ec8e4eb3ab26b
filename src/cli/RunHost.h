#pragma once
// The command's host of one run: the log on standard output (or as JSON
// events), in a log file when asked, progress on the console's board, and
// the counts a summary and a results record need.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/Operations.h"
#include "records/Record.h"
#include "base/FileOwner.h"
#include "cli/Console.h"

namespace kelvo::cli {

struct TRunStyle {
  bool Quiet = false;
  bool Json = false;
};

class TCliHost : public TSendHost {
 public:
  TCliHost(TCliContext& context, TConsole& console, size_t index, std::string port, uint32_t speed, TRunStyle style);

  // What the port's lines begin with when several runs share the console
  // ("[/dev/ttyUSB0] ", a station's "[/dev/ttyUSB0 #3] ").
  std::string Prefix() const;
  void SetLabel(std::string label) { Label = std::move(label); }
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
  // A station's count of boards on this port (0 outside a station).
  unsigned BoardNumber = 0;
  // "flash 4 pages (1056 B), EEPROM ...; 2.4 s, 692 B/s, 0 retries"
  std::string Summary() const;
  // Why the log file stopped taking lines ("" while it took them all).
  const std::string& LogFailure() const { return LogFailedWith; }

  // TSendHost
  TCOMSocket& Port() override { return Socket; }
  std::string PortName() const override { return Port_; }
  uint32_t Speed() const override { return Speed_; }
  void Log(const std::string& line) override;
  const TStopRequest* StopRequest() override { return Context.Stop; }
  void TransferStarted(TTargetMemory target, uint32_t pageSize, uint32_t pageCount) override;
  void PageAttempted(uint32_t index, bool acknowledged) override;

 private:
  void Draw();
  TCliContext& Context;
  TConsole& Console;
  size_t Index;
  std::string Port_, Label;
  uint32_t Speed_;
  TRunStyle Style;
  TCOMSocket Socket;
  TFileOwner LogFile;
  std::string LogFailedWith;
  TTargetMemory Target = tmFlash;
  uint32_t PageSize = 0, SectionPages = 0, SectionDone = 0;
  uint64_t TotalPages = 0, TotalBytes = 0, RetryCount = 0;
  unsigned ReconnectCount = 0;
  struct TSent {
    uint64_t Pages = 0, Bytes = 0;
  } Sent[3];
  std::chrono::steady_clock::time_point RunStart = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> RunEnd;
};

}  // namespace kelvo::cli
