#pragma once
namespace kelvo::cli {
// Whether standard error is a terminal (progress bars go there only then).
bool StandardErrorIsTerminal();
bool StandardOutputIsTerminal();
// The columns of the terminal standard error goes to; 80 when unknown.
int StandardErrorColumns();
// Asks the console standard error goes to for the escape sequences the
// progress board is drawn with; false where it cannot have them (an old
// Windows console), and the board then redraws in plain characters.
bool EnableTerminalSequences();
}  // namespace kelvo::cli
