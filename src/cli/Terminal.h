#pragma once
namespace kelvo::cli {
// Whether standard error is a terminal (progress bars go there only then).
bool StandardErrorIsTerminal();
bool StandardOutputIsTerminal();
// The columns of the terminal standard error goes to; 80 when unknown.
int StandardErrorColumns();
}  // namespace kelvo::cli
