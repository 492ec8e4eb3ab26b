#pragma once
// The commands and their options, declared once: the parser and the help
// read the same tables, so that they cannot drift apart.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::cli {

// A mistake in how the command was called (exit status 2).
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TOptionSpec {
  const char* Long;   // "--port"
  const char* Short;  // "-p", or nullptr
  const char* Value;  // "PORT", or nullptr for a flag
  const char* Help;
};

struct TCommandSpec {
  const char* Name;       // "upgrade"
  const char* Arguments;  // "FILE.fw", after the options
  const char* Summary;    // one line, for kelvo --help
  const char* About;      // the paragraph of kelvo COMMAND --help
  std::vector<TOptionSpec> Options;
  bool Runs = false;  // an operation on a device: its exit statuses are listed
};

const std::vector<TCommandSpec>& Commands();
const TCommandSpec* FindCommand(const std::string& name);

// The exit statuses, as --help and the README list them.
struct TExitStatusSpec {
  const char* Code;
  const char* Meaning;
};
const std::vector<TExitStatusSpec>& ExitStatuses();

std::string MainHelp();
std::string CommandHelp(const TCommandSpec& command);

// One command's arguments: the last value of each valued option, every value
// in order, the flags given, and what is no option. Options are named by
// their long form.
struct TParsed {
  std::map<std::string, std::string> Values;
  std::map<std::string, std::vector<std::string>> All;
  std::set<std::string> Flags;
  std::vector<std::string> Positional;

  bool Has(const std::string& option) const { return Values.count(option) > 0 || Flags.count(option) > 0; }
  // The value of an option that must be given; EUsage when it is not.
  std::string Require(const std::string& option) const;
  // The value, or fallback when the option is not given.
  std::string Value(const std::string& option, const std::string& fallback = std::string()) const;
  // A whole number from 0 to limit: decimal, or hexadecimal written 0x...
  uint32_t Number(const std::string& option, uint32_t limit) const;
  // The one positional argument; EUsage when there is none or more.
  std::string One(const char* what) const;
};

// Options as shells have them: "--opt value" or "--opt=value", short forms,
// and "--" before arguments that begin with "-". args[0] is the command.
TParsed Parse(const std::vector<std::string>& args, const TCommandSpec& command);

}  // namespace kelvo::cli
