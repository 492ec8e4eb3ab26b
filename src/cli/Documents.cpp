#include "cli/Documents.h"

#include <cctype>
#include <sstream>

#include "app/Form.h"
#include "base/Version.h"
#include "cli/Options.h"

namespace kelvo::cli {

namespace {

// An option as a tagged paragraph: "-p, --port PORT" in bold, the value in
// italics.
std::string OptionItem(const TOptionSpec &o) {
  std::string tag = ".TP\n\\fB";
  if (o.Short) tag += RoffText(o.Short) + "\\fR, \\fB";
  tag += RoffText(o.Long) + "\\fR";
  if (o.Value) tag += " \\fI" + RoffText(o.Value) + "\\fR";
  return tag + "\n" + RoffText(o.Help) + "\n";
}

std::string Synopsis() {
  std::string text;
  for (const TCommandSpec &c : Commands()) {
    text += ".B kelvo " + RoffText(c.Name) + "\n";
    if (!c.Options.empty()) text += ".RI [ OPTIONS ]\n";
    if (*c.Arguments) text += ".I " + RoffText(c.Arguments) + "\n";
    text += ".br\n";
  }
  return text +
         ".B kelvo \\-\\-version\n.br\n.B kelvo\n.RI [ COMMAND ] \" "
         "\\-\\-help\"\n";
}

std::string CommandSections() {
  std::string text;
  for (const TCommandSpec &c : Commands()) {
    text += ".SS \"kelvo " + RoffText(c.Name) + (*c.Arguments ? " " + RoffText(c.Arguments) : "") + "\"\n";
    text += RoffText(c.About) + "\n";
    for (const TOptionSpec &o : c.Options) text += OptionItem(o);
  }
  return text;
}

std::string ExitStatusSection() {
  std::string text;
  for (const TExitStatusSpec &s : ExitStatuses())
    text += ".TP\n.B " + RoffText(s.Code) + "\n" + RoffText(s.Meaning) + "\n";
  return text;
}

// Every occurrence of a placeholder replaced.
std::string Replaced(std::string text, const std::string &placeholder, const std::string &value) {
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

// "[fF][wW]" for "FILE.fw": the extension in either case, as files from
// Windows benches come.
std::string ExtensionPattern(const std::string &arguments) {
  const size_t dot = arguments.rfind('.');
  if (dot == std::string::npos) return "";
  std::string pattern = "*.";
  for (const char c : arguments.substr(dot + 1))
    pattern += std::string("[") + static_cast<char>(std::tolower(c)) + static_cast<char>(std::toupper(c)) + "]";
  return pattern;
}

std::string CompletionCases() {
  std::string text;
  for (const TCommandSpec &c : Commands()) {
    std::string options;
    for (const TOptionSpec &o : c.Options)
      options += std::string(options.empty() ? "" : " ") + o.Long + (o.Short ? std::string(" ") + o.Short : "");
    text += std::string("    ") + c.Name + ") options='" + options + "' pattern='" + ExtensionPattern(c.Arguments) +
            "' ;;\n";
  }
  return text;
}

}  // namespace

std::string Completion(const std::string &tmpl) {
  std::string commands, speeds;
  for (const TCommandSpec &c : Commands()) commands += std::string(commands.empty() ? "" : " ") + c.Name;
  for (const std::string &s : SpeedChoices()) speeds += (speeds.empty() ? "" : " ") + s;
  const std::string withCases = Replaced(tmpl, "@COMMAND_OPTIONS@\n", CompletionCases());
  return Replaced(Replaced(withCases, "@COMMANDS@", commands), "@SPEEDS@", speeds);
}

std::string RoffText(const std::string &text) {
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

std::string ManPage(const std::string &tmpl) {
  std::istringstream in(tmpl);
  std::string out, line;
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

}  // namespace kelvo::cli
