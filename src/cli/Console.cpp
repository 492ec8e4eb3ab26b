#include "cli/Console.h"

#include <cerrno>
#include <ostream>

#include "base/SystemError.h"

namespace kelvo::cli {

TConsole::TConsole(TCliContext& context, size_t runs) : Context(context), Board(runs > 0 ? runs : 1) {}

void TConsole::Out(const std::string& line) {
  std::lock_guard<std::mutex> lock(Lock);
  EraseBoard();
  // A line printed on the terminal must not land on the progress line.
  if (Context.OutIsTerminal) EndLine();
  errno = 0;
  Context.Out << line << std::endl;
  if (!Context.Out) {
    // A reader that went away (`| head -1`) is no fault of the run's; a
    // full disk or a broken device is: the log is lost.
    const int error = errno;
    Context.Out.clear();
    if (error != EPIPE && OutFailed.empty()) OutFailed = error ? ErrnoText(error) : "the write failed";
  }
  DrawBoard();
}

void TConsole::Err(const std::string& line) {
  std::lock_guard<std::mutex> lock(Lock);
  EraseBoard();
  EndLine();
  Context.Err << line << std::endl;
  DrawBoard();
}

void TConsole::Progress(size_t index, const std::string& line) {
  if (!Context.ErrIsTerminal) return;
  std::lock_guard<std::mutex> lock(Lock);
  if (index >= Board.size()) return;
  if (!Multiple()) {
    // One run: one line, redrawn in place, and what an earlier, longer line
    // left cleared.
    if (Context.TerminalSequences) {
      Context.Err << "\r" << line << "\x1b[K";
    } else {
      Context.Err << "\r" << line << std::string(Plain > line.size() ? Plain - line.size() : 0, ' ');
      Plain = line.size();
    }
    Context.Err.flush();
    LineOpen = true;
    return;
  }
  // Several: a board that only escape sequences can redraw.
  if (!Context.TerminalSequences) return;
  EraseBoard();
  Board[index] = line;
  DrawBoard();
}

void TConsole::EndProgress() {
  std::lock_guard<std::mutex> lock(Lock);
  EndLine();
  Drawn = 0;
  Board.assign(Board.size(), std::string());
}

void TConsole::EndLine() {
  if (!LineOpen) return;
  Context.Err << "\n";
  LineOpen = false;
  Plain = 0;
}

void TConsole::EraseBoard() {
  if (Drawn == 0) return;
  Context.Err << "\x1b[" << Drawn << "A\r\x1b[J";
  Drawn = 0;
}

void TConsole::DrawBoard() {
  if (!Multiple()) return;
  for (const std::string& line : Board) {
    if (line.empty()) continue;
    Context.Err << "\r" << line << "\x1b[K\n";
    ++Drawn;
  }
  Context.Err.flush();
}

}  // namespace kelvo::cli
