/*
 * Turns each line event into console output. Take first writes the event's JSON line when the
 * style asks for JSON, then visits the event body with the overloads below. Log lines go to
 * standard output; waits, summaries and failures go to standard error; progress goes to the board.
 * Prefix labels a run's lines whenever a station's board or several runs share the console.
 * TRunsDone ends the board, so that later writes land below it.
 */
#include "cli/LineConsole.h"

#include <algorithm>
#include <cstdio>

#include "base/Text.h"

namespace kelvo::cli {

namespace {

// "flash 4 pages (1056 B), EEPROM ...; 2.4 s, 692 B/s, 0 retries"
std::string Summary(const line::TRunEnded& e) {
  // Memories with no pages are left out, and with none at all the text reads "nothing sent". The
  // rate guards zero seconds: 1660 bytes in 2.4 s prints 692 B/s.
  std::string text;
  for (size_t m = 0; m < TargetMemoryCount; ++m) {
    if (e.MemoryPages[m] == 0) continue;
    text += (text.empty() ? "" : ", ") + std::string(MemoryNames(static_cast<TTargetMemory>(m)).Label) + " " +
            std::to_string(e.MemoryPages[m]) + " pages (" + std::to_string(e.MemoryBytes[m]) + " B)";
  }
  if (text.empty()) text = "nothing sent";
  text += Format("; %.1f s, %.0f B/s, %llu retries", e.Seconds, e.Seconds > 0 ? e.Bytes / e.Seconds : 0.0,
                 static_cast<unsigned long long>(e.Retries));
  if (e.Reconnects > 0) text += Format(", %u reconnect%s", e.Reconnects, e.Reconnects == 1 ? "" : "s");
  return text;
}

}  // namespace

TLineConsole::TLineConsole(TConsole& console, TRunStyle style, bool station)
    : Console(console), Style(style), Json(line::TJsonView{station, console.Multiple()}) {}

void TLineConsole::Take(const line::TEvent& event) {
  // The JSON line goes out before the visit, and the visit happens either way. Waits and failures
  // therefore still reach standard error under JSON, while the log and progress overloads check
  // Style.Json themselves.
  if (Style.Json)
    if (const std::string json = Json.Line(event); !json.empty()) Console.Out(json);
  std::visit(*this, event.Body);
}

std::string TLineConsole::Prefix(const line::TWhere& at) const {
  // A board number above zero, as a station's board has, gets the label even when only one run
  // shares the console.
  return at.Board > 0 || Console.Multiple() ? "[" + at.Label() + "] " : std::string();
}

void TLineConsole::operator()(const line::TLogged& e) {
  if (!Style.Json && !Style.Quiet) Console.Out(Prefix(e.At) + e.Line);
}

// One line, never wider than the terminal:
// "flash    12/62  19%  1.2 kB/s  8 s left [####          ]".
void TLineConsole::operator()(const line::TProgressed& e) {
  if (Style.Json || !Console.ShowsProgress()) return;
  // When the event's totals across all memories are usable they are shown; otherwise the count
  // falls back to this memory's page and page count, for example flash 12/62.
  const bool whole = e.TotalPages > 0 && e.DonePages <= e.TotalPages;
  const uint64_t done = whole ? e.DonePages : e.Page, total = whole ? e.TotalPages : e.Pages;
  // std::min keeps the difference from wrapping below zero when DoneBytes passes TotalBytes.
  const uint64_t bytesLeft = whole ? e.TotalBytes - std::min(e.TotalBytes, e.DoneBytes)
                                   : static_cast<uint64_t>(e.Pages - e.Page) * e.PageSize;
  const double rate = e.Seconds > 0 ? e.DoneBytes / e.Seconds : 0;
  // A total of 0 shows 100%. Otherwise integer division applies, so 12 of 62 gives 19.
  const int percent = total == 0 ? 100 : static_cast<int>(100 * done / total);
  char text[128];
  int n = std::snprintf(text, sizeof text, "%-9s %llu/%llu %3d%% %6.1f kB/s", MemoryNames(e.Memory).Key,
                        static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent,
                        rate / 1000);
  if (rate > 0 && bytesLeft > 0)
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " %5.0f s left", bytesLeft / rate);
  std::string line = Prefix(e.At) + text;
  const int width = Console.Width();
  // Subtracting one keeps the line clear of the last column, and 3 covers the " [" and "]" around
  // the bar. With 80 columns and a 50-character line the bar gets 26 cells, and 26*19/100 fills 4
  // of them at 19%.
  const int bar = width - 1 - static_cast<int>(line.size()) - 3;
  if (bar >= 10) {
    const int filled = bar * percent / 100;
    line += " [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(bar - filled), ' ') + "]";
  }
  // This is the last guard for narrow terminals, where the bar was already left out and the text
  // alone may still be too wide.
  if (static_cast<int>(line.size()) > width - 1) line.resize(static_cast<size_t>(width > 1 ? width - 1 : 0));
  Console.Progress(e.At.Index, line);
}

void TLineConsole::operator()(const line::TPortWaiting& e) {
  Console.Err("kelvo: waiting for " + e.At.Port + " (up to " + std::to_string(e.Seconds) + " s)");
}

void TLineConsole::operator()(const line::TPortHeld& e) {
  Console.Err("kelvo: [" + e.At.Port + "] the port is held by another program; waiting for it");
}

void TLineConsole::operator()(const line::TScanWanted& e) {
  Console.Err("kelvo: [" + e.At.Port + "] a board is there: scan its code");
}

void TLineConsole::operator()(const line::TValuesWaiting& e) {
  Console.Err("kelvo: waiting for values for the board on " + e.At.Port + ": " + e.Reason);
}

void TLineConsole::operator()(const line::TValuesCame& e) {
  Console.Err("kelvo: the values for the board on " + e.At.Port + Format(" came after %.1f s", e.WaitedMs / 1000.0));
}

void TLineConsole::operator()(const line::TPortGone& e) {
  // Short enough for one line of a terminal with a usual port name.
  Console.Err("kelvo: " + Prefix(e.At) + e.At.Port + " went away " + e.Place + "; waiting up to " +
              std::to_string(e.WaitSeconds) + " s");
}

void TLineConsole::operator()(const line::TReconnected& e) {
  Console.Err("kelvo: " + Prefix(e.At) + e.At.Port +
              Format(" is back after %.1f s; starting again (%u of %u)", e.GoneMs / 1000.0, e.Count, e.Most));
}

void TLineConsole::operator()(const line::TRunEnded& e) {
  const std::string name = ResultKind(e.Result).Name, exit = " (exit " + std::to_string(e.Exit) + ")";
  // A station's board gets one line with its label. Otherwise, a single run's summary appears only
  // on a terminal that shows progress and outside JSON, and with several runs each port gets a
  // status line instead.
  if (e.At.Board > 0) {
    Console.Err(e.At.Label() + ": " + name + exit);
  } else {
    if (!Console.Multiple() && Console.ShowsProgress() && !Style.Json && e.Pages > 0) Console.Err(Summary(e));
    if (Console.Multiple())
      Console.Err(e.At.Port + ": " + name +
                  Format(" (exit %d), %.1f s, %llu retries", e.Exit, e.Seconds, static_cast<unsigned long long>(e.Retries)));
  }
  // Standard output keeps exactly the log; what failed goes to standard
  // error, also with --quiet. On a station, for a board that was not
  // touched (no values for it) nothing else tells.
  if (!e.Diagnostic.empty()) Console.Err("kelvo: " + Prefix(e.At) + e.Diagnostic);
}

void TLineConsole::operator()(const line::TNotice& e) { Console.Err("kelvo: " + e.Text); }

void TLineConsole::operator()(const line::TPortStopped& e) {
  Console.Err("kelvo: [" + e.At.Port + "] " + e.Reason);
}

// The board is closed once every run is done, so anything written afterwards goes below it and is
// not drawn over.
void TLineConsole::operator()(const line::TRunsDone&) { Console.EndProgress(); }

}  // namespace kelvo::cli
