#pragma once
// Options as every program of the tool takes them, declared once: a program
// or command is a table of options with their help, and the parser, the
// --help text, the manual page and the shell completion all read that table,
// so that they cannot drift apart. Options are read back through their
// declarations, never by a string a typo could get wrong.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::args {

// A mistake in how a program was called (exit status 2).
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TOption {
  const char* Long;   // "--port"
  const char* Short;  // "-p", or nullptr
  const char* Value;  // "PORT", or nullptr for a flag
  const char* Help;
};

struct TCommandTable {
  const char* Name;       // "upgrade", or a program's name
  const char* Arguments;  // "FILE.fw", after the options
  const char* Summary;    // one line, for a list of commands
  const char* About;      // the paragraph of its --help
  std::vector<const TOption*> Options;
  bool Runs = false;  // an operation on a device: its exit statuses are listed
};

// One command's arguments: the values of each valued option in order, the
// flags given, and what is no option.
class TParsed {
 public:
  explicit TParsed(const TCommandTable& command)
      : Command(&command), Values(command.Options.size()), Given(command.Options.size()) {}
  // The name of the command whose options these are.
  const char* CommandName() const { return Command->Name; }
  // What a program gives as values rather than words (the library's job):
  // the option named long ("--port") given, with a value when it takes one
  // (every one kept, in order). EUsage as the words would have it for an
  // option the command does not have, or a value where it takes none or
  // none where it takes one.
  void Give(const std::string& option, const std::string* value);
  // By an option's long name, for a program that names options as text:
  // whether the table has it as a flag, whether it was given, and how many
  // values it was given (false and 0 for a name the table does not have).
  bool FlagNamed(const std::string& option) const;
  bool HasNamed(const std::string& option) const;
  size_t CountNamed(const std::string& option) const;
  bool Has(const TOption& option) const;
  // Every value of an option given more than once, in order.
  const std::vector<std::string>& All(const TOption& option) const;
  // The last value of an option that must be given; EUsage when it is not.
  std::string Require(const TOption& option) const;
  // The last value, or fallback when the option is not given.
  std::string Value(const TOption& option, const std::string& fallback = std::string()) const;
  // A whole number from min to max, as every program takes numbers: decimal,
  // or hexadecimal written 0x...; EUsage naming the option otherwise.
  uint32_t Number(const TOption& option, uint32_t min, uint32_t max) const;
  uint32_t Number(const TOption& option, uint32_t min, uint32_t max, uint32_t fallback) const;
  // The one positional argument; EUsage when there is none or more.
  std::string One(const char* what) const;
  std::vector<std::string> Positional;

 private:
  friend TParsed Parse(const std::vector<std::string>& args, const TCommandTable& command);
  // The option's place in the command's table; a logic error for an option
  // the command does not declare, so that a slip shows in the first test.
  size_t Index(const TOption& option) const;
  void TakeOption(const std::vector<std::string>& args, size_t& i);
  const TCommandTable* Command;
  std::vector<std::vector<std::string>> Values;  // by the option's place in the table
  std::vector<bool> Given;
};

// Options as shells have them: "--opt value" or "--opt=value", short forms,
// and "--" before arguments that begin with "-". args[0] is the command (or
// the program) and is not read.
TParsed Parse(const std::vector<std::string>& args, const TCommandTable& command);

// Whether args ask for help ("-h" or "--help" anywhere before "--").
bool AsksForHelp(const std::vector<std::string>& args);

// Words of text wrapped to width columns: the first line goes on after a
// prefix of its own (a label, already in place), the others start indent
// columns in.
std::string Wrapped(const std::string& prefix, const std::string& text, size_t indent, size_t width);

// "usage: PROGRAM [OPTIONS] ARGUMENTS", the paragraph, and the options with
// their help in a column of their own. program is "kelvo upgrade" for a
// command, "kelvo-sim" for a program.
std::string CommandHelp(const std::string& program, const TCommandTable& command);

// Text as roff prints it: backslashes, dashes and a leading dot or quote
// escaped.
std::string RoffText(const std::string& text);
// An option as a tagged paragraph: "-p, --port PORT" in bold, the value in
// italics, then its help.
std::string RoffOption(const TOption& option);
// The long and short names of every option, separated by spaces (for the
// shell completion).
std::string OptionWords(const TCommandTable& command);
// Every occurrence of a placeholder replaced.
std::string Replaced(std::string text, const std::string& placeholder, const std::string& value);

}  // namespace kelvo::args
