/*
 * Answers terminal queries on the POSIX standard descriptors. Columns come from TIOCGWINSZ on
 * standard error and fall back to 80 when the call fails or reports zero, and escape sequences are
 * always taken as available.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/Terminal.h"

namespace kelvo::cli {
bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
int StandardErrorColumns() {
  winsize size{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}
bool EnableTerminalSequences() { return true; }
}  // namespace kelvo::cli
