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
using args::TCommandTable;
using args::TOption;
using args::TParsed;

struct TCliContext;

// Every option of kelvo's commands, read back through these declarations.
namespace options {
extern const TOption Port, Speed, Quiet, Json, Trace, LogDir, Results, Station, Wait, Reconnect, Trust, InspectTrust;
extern const TOption StationName, Operator, Lot, Board, BoardFromStdin, ResultsPasswordFile, Spool, Flush, RecordsLeases;
extern const TOption Provision, InspectProvision, InspectJson, Set, WaitValues, Lease, Serve, ServeName, DryRun;
extern const TOption Listen, ShiftHours;
extern const TOption RecordsPort, RecordsResult, Since, Until, FileSha256, RecordsValue, RecordsFormat, Summary,
    SummaryBy;
extern const TOption PortsJson;
extern const TOption PackOutput, DeviceId, FlashPageSize, EepromPageSize, FlashRbfPageSize, Flash, Eeprom, FlashRbf;
extern const TOption TableOutput;
}  // namespace options

// The speeds a serial line is set to: no line takes more.
constexpr uint32_t MaxSpeed = 4000000;

struct TCommand {
  TCommandTable Table;  // its name, options and help
  int (*Run)(const TParsed& parsed, TCliContext& context);
};

const std::vector<TCommand>& Commands();
const TCommand* FindCommand(const std::string& name);

// The exit statuses, as --help and the README list them.
struct TExitStatusEntry {
  const char* Code;
  const char* Meaning;
};
const std::vector<TExitStatusEntry>& ExitStatuses();

std::string MainHelp();
// "kelvo COMMAND --help": the option library's help, and the exit statuses
// of a command that runs an operation.
std::string CommandHelp(const TCommandTable& command);

}  // namespace kelvo::cli
