#pragma once
// What the build writes from the command's own tables, so that it cannot
// drift from the program: the kelvo(1) manual page and the bash completion.
// The prose around what the tables say comes from a template.
#include <string>

#include "args/Args.h"

namespace kelvo::cli {

// kelvo(1) in roff: the template with its lines "@SYNOPSIS@", "@COMMANDS@"
// and "@EXIT_STATUS@" replaced by the commands, their options and the exit
// statuses, and "@VERSION@" by the version.
std::string ManPage(const std::string &tmpl);

// The bash completion: "@COMMANDS@" becomes the command names,
// "@SPEEDS@" the speed box's list, and the line "@COMMAND_OPTIONS@" one case
// a command, setting options (its options) and pattern (the files it takes).
std::string Completion(const std::string &tmpl);

// The manual page and the bash completion of a program of one command
// (kelvo-sim, kelvo-sample-sheet): "@OPTIONS@" (a line of its own) becomes
// its options, "@VERSION@" the version; in the completion "@PROGRAM@" its
// name, "@FUNCTION@" a shell function's name, "@OPTION_WORDS@" its options
// and "@PATTERN@" the files it takes.
std::string ProgramManPage(const std::string &tmpl, const args::TCommandTable &program);
std::string ProgramCompletion(const std::string &tmpl, const args::TCommandTable &program);

}  // namespace kelvo::cli
