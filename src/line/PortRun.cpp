/*
 * Keeps the counts of one port's run as the send engine reports them through the TSendHost calls.
 * TransferStarted opens each memory section, and PageAttempted counts each acknowledged page into
 * that section and into its memory's totals, or counts a retry. Every counted page emits a
 * progress event, and Log copies each line into the run's own file when one is open. Seconds runs
 * from construction until RunEnded, and Ended gathers the counts into the run's final event.
 */
#include "line/PortRun.h"

#include <cerrno>

#include "base/SystemError.h"

namespace kelvo::line {

TPortRun::TPortRun(TLineContext& context, TEventStream& events, TWhere where, uint32_t speed)
    : Context(context), Events(events), Where_(std::move(where)), Speed_(speed),
      Socket(context.MakeSerial(), *context.Clock) {}

bool TPortRun::OpenLogFile(const std::string& path, std::string& reason) {
  LogFile.reset(std::fopen(path.c_str(), "w"));
  if (!LogFile) reason = ErrnoText(errno);
  return LogFile != nullptr;
}

void TPortRun::ExpectPages(uint64_t pages, uint64_t bytes) {
  TotalPages = pages;
  TotalBytes = bytes;
}

void TPortRun::RunEnded() { RunEnd = std::chrono::steady_clock::now(); }

double TPortRun::Seconds() const {
  const auto end = RunEnd ? *RunEnd : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - RunStart).count();
}

void TPortRun::Log(const std::string& line) {
  // After the first failed write or flush the file takes no more lines, so LogFailedWith keeps the
  // first reason; the event is emitted either way.
  if (LogFile && LogFailedWith.empty()) {
    // Written whole and flushed, or the failure is kept for the report.
    const std::string whole = line + "\n";
    if (std::fwrite(whole.data(), 1, whole.size(), LogFile.get()) != whole.size() || std::fflush(LogFile.get()) != 0)
      LogFailedWith = ErrnoText(errno);
  }
  Events.Emit(TLogged{Where_, line});
}

TProgressed TPortRun::Progress() const {
  TProgressed p;
  p.At = Where_;
  p.Memory = Target;
  p.Page = SectionDone;
  p.Pages = SectionPages;
  p.PageSize = PageSize;
  p.DonePages = PagesSent();
  p.DoneBytes = BytesSent();
  p.TotalPages = TotalPages;
  p.TotalBytes = TotalBytes;
  p.Retries = RetryCount;
  p.Seconds = Seconds();
  return p;
}

void TPortRun::TransferStarted(TTargetMemory target, uint32_t pageSize, uint32_t pageCount) {
  Target = target;
  PageSize = pageSize;
  SectionPages = pageCount;
  SectionDone = 0;
  if (pageCount > 0) Events.Emit(Progress());  // an empty section sends nothing to show
}

void TPortRun::PageAttempted(uint32_t, bool acknowledged) {
  // A page that is not acknowledged only counts as a retry; the section's place and the sent
  // totals move only on an acknowledgement.
  if (!acknowledged) {
    ++RetryCount;
    return;
  }
  ++SectionDone;
  Sent[Target].Pages += 1;
  Sent[Target].Bytes += PageSize;
  Events.Emit(Progress());
}

TRunEnded TPortRun::Ended(TOperationResult result, int exit) const {
  TRunEnded e;
  e.At = Where_;
  e.Result = result;
  e.Exit = exit;
  e.Seconds = Seconds();
  e.Pages = PagesSent();
  e.Bytes = BytesSent();
  e.Retries = RetryCount;
  e.Reconnects = ReconnectCount;
  for (size_t m = 0; m < TargetMemoryCount; ++m) {
    e.MemoryPages[m] = Sent[m].Pages;
    e.MemoryBytes[m] = Sent[m].Bytes;
  }
  return e;
}

}  // namespace kelvo::line
