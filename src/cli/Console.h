#pragma once
// Where the runs of one command write: whole lines on standard output (the
// log, JSON events) and standard error (summaries, diagnostics), and on a
// terminal a board of progress lines, one per run, kept below whatever else
// is written. Every write goes through here, under one lock.
#include <mutex>
#include <string>
#include <vector>

#include "cli/Cli.h"

namespace kelvo::cli {

class TConsole {
 public:
  TConsole(TCliContext& context, size_t runs);
  // A line for standard output.
  void Out(const std::string& line);
  // Why standard output did not take a line ("" while it took every one).
  std::string OutFailure() {
    std::lock_guard<std::mutex> lock(Lock);
    return OutFailed;
  }
  // A line for standard error.
  void Err(const std::string& line);
  // Run index's progress line, redrawn in place.
  void Progress(size_t index, const std::string& line);
  // The board stays as it is, and what follows goes below it.
  void EndProgress();
  // Several runs: each line names its run.
  bool Multiple() const { return Board.size() > 1; }
  // Progress is shown: standard error is a terminal.
  bool ShowsProgress() const { return Context.ErrIsTerminal; }
  int Width() const { return Context.TerminalWidth > 0 ? Context.TerminalWidth : 80; }

 private:
  void EraseBoard();
  void DrawBoard();
  void EndLine();
  TCliContext& Context;
  std::mutex Lock;
  std::vector<std::string> Board;
  size_t Drawn = 0;     // board lines on the screen (several runs)
  size_t Plain = 0;     // length of the one line drawn without escape sequences
  bool LineOpen = false;  // one run's progress line is drawn, not ended
  std::string OutFailed;
};

}  // namespace kelvo::cli
