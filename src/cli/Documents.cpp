/*
 * Fills documentation templates from the command tables. Placeholder lines or words in a manual
 * page or bash completion template are replaced by text built from Commands(), ExitStatuses(),
 * SpeedChoices() or a single program's TCommandTable. In the manual page, table texts pass through
 * RoffText or RoffOption. Each builder walks the commands in table order, so the documents list
 * them as the help does.
 */
#include "cli/Documents.h"

#include <cctype>
#include <sstream>

#include "app/Form.h"
#include "base/Version.h"
#include "cli/Options.h"

namespace kelvo::cli {

using args::Replaced;
using args::RoffText;

namespace {

std::string Synopsis() {
  std::string text;
  for (const TCommand &command : Commands()) {
    const TCommandTable &c = command.Table;
    text += ".B kelvo " + RoffText(c.Name) + "\n";
    // An empty option list drops "[ OPTIONS ]", and an empty arguments word (ports, pack) drops
    // the argument line, since *c.Arguments tests the string's first character.
    if (!c.Options.empty()) text += ".RI [ OPTIONS ]\n";
    if (*c.Arguments) text += ".I " + RoffText(c.Arguments) + "\n";
    text += ".br\n";
  }
  // Two fixed forms end the synopsis, the --version line and "kelvo [COMMAND] --help", because no
  // command table holds them.
  return text +
         ".B kelvo \\-\\-version\n.br\n.B kelvo\n.RI [ COMMAND ] \" "
         "\\-\\-help\"\n";
}

std::string CommandSections() {
  std::string text;
  for (const TCommand &command : Commands()) {
    const TCommandTable &c = command.Table;
    text += ".SS \"kelvo " + RoffText(c.Name) + (*c.Arguments ? " " + RoffText(c.Arguments) : "") + "\"\n";
    text += RoffText(c.About) + "\n";
    for (const TOption *o : c.Options) text += args::RoffOption(*o);
  }
  return text;
}

std::string ExitStatusSection() {
  std::string text;
  for (const TExitStatusEntry &s : ExitStatuses())
    text += ".TP\n.B " + RoffText(s.Code) + "\n" + RoffText(s.Meaning) + "\n";
  return text;
}

// "[fF][wW]" for "FILE.fw": the extension in either case, as files from
// Windows benches come.
std::string ExtensionPattern(const std::string &arguments) {
  // rfind takes the last dot; with none, as in "TARGET", the pattern is empty. "FILE.fw" gives
  // "*.[fF][wW]" and "SHEET.bmp" gives "*.[bB][mM][pP]".
  const size_t dot = arguments.rfind('.');
  if (dot == std::string::npos) return "";
  std::string pattern = "*.";
  for (const char c : arguments.substr(dot + 1))
    pattern += std::string("[") + static_cast<char>(std::tolower(c)) + static_cast<char>(std::toupper(c)) + "]";
  return pattern;
}

std::string CompletionCases() {
  std::string text;
  for (const TCommand &command : Commands()) {
    const TCommandTable &c = command.Table;
    text += std::string("    ") + c.Name + ") options='" + args::OptionWords(c) + "' pattern='" +
            ExtensionPattern(c.Arguments) + "' ;;\n";
  }
  return text;
}

}  // namespace

std::string Completion(const std::string &tmpl) {
  std::string commands, speeds;
  for (const TCommand &c : Commands()) commands += std::string(commands.empty() ? "" : " ") + c.Table.Name;
  for (const std::string &s : SpeedChoices()) speeds += (speeds.empty() ? "" : " ") + s;
  // The placeholder is replaced together with its newline, so its own line disappears and each
  // case from CompletionCases brings its own line end.
  const std::string withCases = Replaced(tmpl, "@COMMAND_OPTIONS@\n", CompletionCases());
  return Replaced(Replaced(withCases, "@COMMANDS@", commands), "@SPEEDS@", speeds);
}

std::string ManPage(const std::string &tmpl) {
  std::istringstream in(tmpl);
  std::string out, line;
  // These placeholders only match when they fill a whole line. getline drops each line end and one
  // is added back, so the output ends in a newline even when the template does not.
  while (std::getline(in, line)) {
    if (line == "@SYNOPSIS@")
      out += Synopsis();
    else if (line == "@COMMANDS@")
      out += CommandSections();
    else if (line == "@EXIT_STATUS@")
      out += ExitStatusSection();
    else
      out += Replaced(line, "@VERSION@", KELVO_VERSION) + "\n";
  }
  return out;
}

std::string ProgramManPage(const std::string &tmpl, const args::TCommandTable &program) {
  std::string options;
  for (const TOption *o : program.Options) options += args::RoffOption(*o);
  return Replaced(Replaced(tmpl, "@OPTIONS@\n", options), "@VERSION@", KELVO_VERSION);
}

std::string ProgramCompletion(const std::string &tmpl, const args::TCommandTable &program) {
  std::string function = std::string("_") + program.Name;
  // The dashes become underscores, so "kelvo-sample-sheet" gives the function name
  // "_kelvo_sample_sheet".
  for (char &c : function)
    if (c == '-') c = '_';
  return Replaced(Replaced(Replaced(Replaced(tmpl, "@FUNCTION@", function), "@PROGRAM@", program.Name),
                           "@OPTION_WORDS@", args::OptionWords(program)),
                  "@PATTERN@", ExtensionPattern(program.Arguments));
}

}  // namespace kelvo::cli
