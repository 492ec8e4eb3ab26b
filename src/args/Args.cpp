/*
 * Reads a command's argument words against its table of options and builds help text, roff entries
 * and option word lists from the same table. Parse walks the words and hands each option word to
 * TakeOption, which finds the TOption, marks it given and appends any value. The getters (Has,
 * All, Require, Value, Number) then look the option up by its position in the command's list.
 * Given and Values must therefore have one entry per option of that list, or at() throws. Wrapped
 * lays out the columns CommandHelp prints.
 */
#include "args/Args.h"

#include <optional>

#include "base/Text.h"

namespace kelvo::args {

namespace {

// Matches the long name, or the short name where the option has one; the first match in the
// table's order wins.
const TOption* FindOption(const TCommandTable& command, const std::string& name) {
  for (const TOption* o : command.Options)
    if (name == o->Long || (o->Short && name == o->Short)) return o;
  return nullptr;
}

}  // namespace

// Finds the option by address, not by name, and its position indexes Given and Values; an option
// from another table throws logic_error.
size_t TParsed::Index(const TOption& option) const {
  for (size_t i = 0; i < Command->Options.size(); ++i)
    if (Command->Options[i] == &option) return i;
  throw std::logic_error(std::string(Command->Name) + " declares no option " + option.Long);
}

bool TParsed::Has(const TOption& option) const { return Given.at(Index(option)); }

const std::vector<std::string>& TParsed::All(const TOption& option) const { return Values.at(Index(option)); }

// An option given several times counts by its last value; one given none throws a usage error
// naming it.
std::string TParsed::Require(const TOption& option) const {
  const std::vector<std::string>& values = All(option);
  if (values.empty()) throw EUsage(std::string("missing ") + option.Long);
  return values.back();
}

std::string TParsed::Value(const TOption& option, const std::string& fallback) const {
  const std::vector<std::string>& values = All(option);
  return values.empty() ? fallback : values.back();
}

// Example: with min 1 and max 65535, "70000" parses but exceeds max, so the usage error quotes
// '70000'.
uint32_t TParsed::Number(const TOption& option, uint32_t min, uint32_t max) const {
  const std::string text = Require(option);
  uint64_t value = 0;
  if (!ParseNumber(text, value) || value < min || value > max)
    throw EUsage(std::string(option.Long) + " takes a number from " + std::to_string(min) + " to " +
                 std::to_string(max) + ", not '" + text + "'");
  return static_cast<uint32_t>(value);
}

// The fallback applies only when the option was not given; a bad value still throws.
uint32_t TParsed::Number(const TOption& option, uint32_t min, uint32_t max, uint32_t fallback) const {
  return Has(option) ? Number(option, min, max) : fallback;
}

std::string TParsed::One(const char* what) const {
  if (Positional.size() != 1) throw EUsage(std::string("expects one ") + what);
  return Positional[0];
}

// Only "--" names are looked up here, so a short name is reported as unknown. A flag given a value
// is unknown too, while a valued option given none needs one.
void TParsed::Give(const std::string& name, const std::string* value) {
  const TOption* option = name.rfind("--", 0) == 0 ? FindOption(*Command, name) : nullptr;
  if (!option || (!option->Value && value)) throw EUsage("unknown option " + name);
  if (option->Value && !value) throw EUsage(std::string(option->Long) + " needs a value");
  const size_t index = Index(*option);
  Given[index] = true;
  if (value) Values[index].push_back(*value);
}

bool TParsed::FlagNamed(const std::string& name) const {
  const auto* option = FindOption(*Command, name);
  return option && !option->Value;
}

bool TParsed::HasNamed(const std::string& name) const {
  const auto* option = FindOption(*Command, name);
  return option && Has(*option);
}

size_t TParsed::CountNamed(const std::string& name) const {
  const auto* option = FindOption(*Command, name);
  return option ? All(*option).size() : 0;
}

// One option word at args[i] ("--opt", "--opt=value", "-o"), its value
// taken from the next word when it needs one; i is left at the last word used.
void TParsed::TakeOption(const std::vector<std::string>& args, size_t& i) {
  std::string word = args[i];
  std::optional<std::string> value;
  // Only a "--" word is split at '=', so "-o=x" is looked up whole and is unknown unless the table
  // names it.
  const size_t equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
  if (equals != std::string::npos) {
    value = word.substr(equals + 1);
    word.resize(equals);
  }
  const TOption* option = FindOption(*Command, word);
  // The error quotes the word as typed, "=value" included.
  if (!option || (!option->Value && value)) throw EUsage("unknown option " + args[i]);
  const size_t index = Index(*option);
  Given[index] = true;
  if (!option->Value) return;
  if (!value) {
    if (i + 1 >= args.size()) throw EUsage(std::string(option->Long) + " needs a value");
    // Advancing i makes Parse skip the value word, which is taken even if it begins with '-'.
    value = args[++i];
  }
  Values[index].push_back(*value);
}

TParsed Parse(const std::vector<std::string>& args, const TCommandTable& command) {
  TParsed parsed(command);
  bool options = true;
  // Starts at 1, so args[0] is never parsed.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A lone "-", any word not starting with '-', and every word after "--" are positional.
    if (!options || word.size() < 2 || word[0] != '-')
      parsed.Positional.push_back(word);
    else if (word == "--")
      options = false;
    else
      parsed.TakeOption(args, i);
  }
  return parsed;
}

// Only words before "--" can ask for help; a "--help" after it is an argument.
bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// The column counts from the prefix's last newline, so a prefix ending in a newline and 26 spaces
// starts at column 26. Runs of spaces give empty words, which are dropped. A word breaks to a new
// indented line only when the line already holds one, so a word wider than width stays whole.
std::string Wrapped(const std::string& prefix, const std::string& text, size_t indent, size_t width) {
  std::string out = prefix;
  const size_t lineStart = prefix.rfind('\n');
  size_t column = lineStart == std::string::npos ? prefix.size() : prefix.size() - lineStart - 1, start = 0;
  bool lineEmpty = true;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!lineEmpty && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    // A space goes between words, or after a prefix that does not already end in one.
    if (!lineEmpty || (column > 0 && out.back() != ' ')) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  return out;
}

std::string CommandHelp(const std::string& program, const TCommandTable& command) {
  std::string text = "usage: " + program + (command.Options.empty() ? "" : " [OPTIONS]") +
                     (*command.Arguments ? std::string(" ") + command.Arguments : std::string()) + "\n" +
                     Wrapped("", command.About, 0, 78) + "\n";
  if (!command.Options.empty()) text += "\noptions:\n";
  for (const TOption* o : command.Options) {
    std::string left = std::string("  ") + (o->Short ? o->Short : "  ") + (o->Short ? ", " : "  ") + o->Long +
                       (o->Value ? std::string(" ") + o->Value : std::string());
    // The help has a column of its own, on the next line after a long option.
    if (left.size() < 25) left.resize(26, ' ');
    else left += "\n" + std::string(26, ' ');
    text += Wrapped(left, o->Help, 26, 78) + "\n";
  }
  if (command.Options.size() > 1) text += "Options take their value as --opt VALUE or --opt=VALUE; -- ends the options.\n";
  return text;
}

// A backslash becomes \e and a hyphen \- so roff prints them literally.
std::string RoffText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // A line that begins with a dot or a quote would be taken for a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string RoffOption(const TOption& o) {
  std::string tag = ".TP\n\\fB";
  if (o.Short) tag += RoffText(o.Short) + "\\fR, \\fB";
  tag += RoffText(o.Long) + "\\fR";
  if (o.Value) tag += " \\fI" + RoffText(o.Value) + "\\fR";
  return tag + "\n" + RoffText(o.Help) + "\n";
}

std::string OptionWords(const TCommandTable& command) {
  std::string words;
  for (const TOption* o : command.Options)
    words += std::string(words.empty() ? "" : " ") + o->Long + (o->Short ? std::string(" ") + o->Short : "");
  return words;
}

// The search resumes past the inserted value, so a value that contains the placeholder is not
// replaced again.
std::string Replaced(std::string text, const std::string& placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace kelvo::args
