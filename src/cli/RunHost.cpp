/*
 * Runs the host side of one transfer run. Log lines go to an optional log file and to the console,
 * as plain text or as JSON events, and acknowledged pages are counted per memory. TransferStarted
 * resets the section counters for one memory, and PageAttempted then counts a page or a retry and
 * redraws. ExpectPages lets the progress line cover the whole run instead of only the current
 * section. The clock runs from construction until RunEnded, which freezes the time used by
 * Summary's rate.
 */
#include "cli/RunHost.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/SystemError.h"
#include "base/Text.h"
#include "cli/Json.h"

namespace kelvo::cli {

TCliHost::TCliHost(TCliContext& context, TConsole& console, size_t index, std::string port, uint32_t speed,
                   TRunStyle style)
    : Context(context), Console(console), Index(index), Port_(std::move(port)), Speed_(speed),
      Style(style), Socket(context.MakeSerial(), *context.Clock) {}

std::string TCliHost::Prefix() const {
  // A set label wins over the port. The port is shown only when several runs share the console,
  // and otherwise the prefix is empty.
  return !Label.empty() ? "[" + Label + "] " : Console.Multiple() ? "[" + Port_ + "] " : std::string();
}

bool TCliHost::OpenLogFile(const std::string& path, std::string& reason) {
  LogFile.reset(std::fopen(path.c_str(), "w"));
  // errno is read at once, while it still holds fopen's failure.
  if (!LogFile) reason = ErrnoText(errno);
  return LogFile != nullptr;
}

void TCliHost::ExpectPages(uint64_t pages, uint64_t bytes) {
  TotalPages = pages;
  TotalBytes = bytes;
}

void TCliHost::RunEnded() { RunEnd = std::chrono::steady_clock::now(); }

double TCliHost::Seconds() const {
  const auto end = RunEnd ? *RunEnd : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - RunStart).count();
}

void TCliHost::Log(const std::string& line) {
  // After the first failed write or flush, LogFailedWith is no longer empty and the file takes no
  // more lines; console output goes on as before.
  if (LogFile && LogFailedWith.empty()) {
    // Written whole and flushed, or the failure is kept for the report.
    const std::string whole = line + "\n";
    if (std::fwrite(whole.data(), 1, whole.size(), LogFile.get()) != whole.size() || std::fflush(LogFile.get()) != 0)
      LogFailedWith = ErrnoText(errno);
  }
  // JSON events are written even when Quiet is set, because Quiet is only checked on the
  // plain-text path.
  if (Style.Json) {
    TJsonLine event;
    event.Text("event", "log");
    if (Console.Multiple()) event.Text("port", Port_);
    Console.Out(event.Text("line", line).Str());
  } else if (!Style.Quiet) {
    Console.Out(Prefix() + line);
  }
}

void TCliHost::TransferStarted(TTargetMemory target, uint32_t pageSize, uint32_t pageCount) {
  Target = target;
  PageSize = pageSize;
  SectionPages = pageCount;
  SectionDone = 0;
  if (pageCount > 0) Draw();  // an empty section sends nothing to show
}

// A page that is not acknowledged counts only as a retry and does not move the progress line.
void TCliHost::PageAttempted(uint32_t, bool acknowledged) {
  if (!acknowledged) {
    ++RetryCount;
    return;
  }
  ++SectionDone;
  // Each acknowledged page adds the full PageSize of the current section to the counts of its
  // memory.
  Sent[Target].Pages += 1;
  Sent[Target].Bytes += PageSize;
  if (Style.Json) {
    TJsonLine event;
    event.Text("event", "progress");
    if (Console.Multiple()) event.Text("port", Port_);
    Console.Out(event.Text("memory", MemoryNames(Target).Key)
                    .Number("page", SectionDone)
                    .Number("pages", SectionPages)
                    .Number("bytes", BytesSent())
                    .Number("retries", RetryCount)
                    .Str());
  }
  Draw();
}

std::string TCliHost::Summary() const {
  std::string text;
  for (int m = 0; m < 3; ++m) {
    // Memories with no pages are left out of the summary, and if every memory is left out the text
    // becomes "nothing sent".
    if (Sent[m].Pages == 0) continue;
    text += (text.empty() ? "" : ", ") + std::string(MemoryNames(static_cast<TTargetMemory>(m)).Label) + " " +
            std::to_string(Sent[m].Pages) + " pages (" + std::to_string(Sent[m].Bytes) + " B)";
  }
  if (text.empty()) text = "nothing sent";
  char tail[96];
  const double seconds = Seconds();
  // With zero elapsed seconds the rate is printed as 0 rather than dividing by zero.
  std::snprintf(tail, sizeof tail, "; %.1f s, %.0f B/s, %llu retries", seconds, seconds > 0 ? BytesSent() / seconds : 0.0,
                static_cast<unsigned long long>(RetryCount));
  text += tail;
  // Gives ", 1 reconnect" for one and ", 3 reconnects" for three.
  if (ReconnectCount > 0) text += Format(", %u reconnect%s", ReconnectCount, ReconnectCount == 1 ? "" : "s");
  return text;
}

// One line, never wider than the terminal:
// "flash    12/62  19%  1.2 kB/s  8 s left [####          ]".
void TCliHost::Draw() {
  if (Style.Json || !Console.ShowsProgress()) return;
  const uint64_t donePages = PagesSent(), doneBytes = BytesSent();
  // Whole-run figures are used only when ExpectPages gave a total and the pages sent have not
  // passed it. Otherwise the line falls back to the current section.
  const bool whole = TotalPages > 0 && donePages <= TotalPages;
  const uint64_t done = whole ? donePages : SectionDone, total = whole ? TotalPages : SectionPages;
  // The min keeps the unsigned subtraction from wrapping when more bytes were sent than expected.
  const uint64_t bytesLeft = whole ? TotalBytes - std::min(TotalBytes, doneBytes)
                                   : static_cast<uint64_t>(SectionPages - SectionDone) * PageSize;
  const double seconds = Seconds(), rate = seconds > 0 ? doneBytes / seconds : 0;
  // An empty total shows 100%. For 12 of 62 pages, 1200 / 62 gives 19.
  const int percent = total == 0 ? 100 : static_cast<int>(100 * done / total);
  char text[128];
  int n = std::snprintf(text, sizeof text, "%-9s %llu/%llu %3d%% %6.1f kB/s", MemoryNames(Target).Key,
                        static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent,
                        rate / 1000);
  if (rate > 0 && bytesLeft > 0)
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " %5.0f s left", bytesLeft / rate);
  std::string line = Prefix() + text;
  const int width = Console.Width();
  // One column is kept free and 3 go to " [" and "]". With a width of 80 and a 50-character line,
  // that leaves 80 - 1 - 50 - 3 = 26 for the bar.
  const int bar = width - 1 - static_cast<int>(line.size()) - 3;
  if (bar >= 10) {
    // For a 26-column bar at 19%, 26 * 19 / 100 fills 4 columns.
    const int filled = bar * percent / 100;
    line += " [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(bar - filled), ' ') + "]";
  }
  // Truncates to width - 1 so the line never wraps, and a width of 1 or less leaves it empty.
  if (static_cast<int>(line.size()) > width - 1) line.resize(static_cast<size_t>(width > 1 ? width - 1 : 0));
  Console.Progress(Index, line);
}

}  // namespace kelvo::cli
