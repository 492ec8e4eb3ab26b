/*
 * Answers terminal queries through the Windows console API. Columns are the visible width of
 * standard error's console window, and 80 when standard error is no console.
 */
#include <windows.h>
#include <io.h>
#include <stdio.h>

#include "cli/Terminal.h"

namespace kelvo::cli {
bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
int StandardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
  // Right and Left are both inclusive, so Left 0 and Right 119 give 120 columns. This is the
  // window's width, not the screen buffer's.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 80;
}
bool EnableTerminalSequences() {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(err, &mode)) return false;
  // Returns true at once when the mode is already on. Otherwise it tries to switch the mode on,
  // which fails on consoles without it.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
}  // namespace kelvo::cli
