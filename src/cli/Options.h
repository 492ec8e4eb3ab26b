#pragma once
// kelvo's commands: each an object with its options, its help and its run,
// declared once in the option library's tables.
#include <cstdint>
#include <string>
#include <vector>

#include "args/Args.h"

namespace kelvo::cli {

using args::EUsage;
using args::Parse;
using args::TCommandSpec;
using args::TOptionSpec;
using args::TParsed;

struct TCliContext;

// Every option of kelvo's commands, read back through these declarations.
namespace options {
extern const TOptionSpec Port, Speed, Quiet, Json, Trace, LogDir, Results, Station, Wait, Reconnect, Trust, InspectTrust;
extern const TOptionSpec StationName, Operator, Lot, Board, BoardFromStdin, ResultsPasswordFile, Spool, Flush;
extern const TOptionSpec Provision, InspectProvision, InspectJson, Set, WaitValues, DryRun;
extern const TOptionSpec RecordsPort, RecordsResult, Since, Until, FileSha256, RecordsValue, RecordsFormat, Summary,
    SummaryBy;
extern const TOptionSpec PortsJson;
extern const TOptionSpec PackOutput, DeviceId, FlashPageSize, EepromPageSize, FlashRbfPageSize, Flash, Eeprom, FlashRbf;
extern const TOptionSpec TableOutput;
}  // namespace options

// The speeds a serial line is set to: no line takes more.
constexpr uint32_t MaxSpeed = 4000000;

struct TCommand {
  TCommandSpec Table;  // its name, options and help
  int (*Run)(const TParsed& parsed, TCliContext& context);
};

const std::vector<TCommand>& Commands();
const TCommand* FindCommand(const std::string& name);

// The exit statuses, as --help and the README list them.
struct TExitStatusSpec {
  const char* Code;
  const char* Meaning;
};
const std::vector<TExitStatusSpec>& ExitStatuses();

std::string MainHelp();
// "kelvo COMMAND --help": the option library's help, and the exit statuses
// of a command that runs an operation.
std::string CommandHelp(const TCommandSpec& command);

}  // namespace kelvo::cli
