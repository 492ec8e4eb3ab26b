#include "cli/Options.h"

#include <optional>

#include "base/Text.h"

namespace kelvo::cli {

namespace {

const std::vector<TOptionSpec>& RunOptions(bool fonts) {
  static const auto make = [](bool withSpeed) {
    std::vector<TOptionSpec> options = {
        {"--port", "-p", "PORT",
         "the port: COMn on Windows, a device path elsewhere (a relative path is taken from the current folder); "
         "more than once, one device on each, all at once"}};
    if (withSpeed) options.push_back({"--speed", "-s", "N", "bits per second, 1 to 4000000 (default 9600)"});
    for (const TOptionSpec& o : std::vector<TOptionSpec>{
             {"--quiet", "-q", nullptr, "no log lines"},
             {"--json", nullptr, nullptr, "one JSON object per event (docs/json-events.md)"},
             {"--trace", nullptr, "FILE", "every byte written and read, as it happens (docs/trace.md)"},
             {"--log-dir", nullptr, "DIR", "each device's exact log in a file of its own, named after its port"},
             {"--results", nullptr, "FILE",
              "appends a CSV record per device as it ends (time, port, operation, file, CRC-32, protocol version, "
              "result, exit status, duration, retries)"},
             {"--station", nullptr, nullptr, "serves one board after another on each port until stopped"}})
      options.push_back(o);
    return options;
  };
  static const std::vector<TOptionSpec> upgrade = make(false), withSpeed = make(true);
  return fonts ? withSpeed : upgrade;
}

// Words of text wrapped to width columns: the first line goes on after a
// prefix of its own (a label, already in place), the others start indent
// columns in.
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

const TOptionSpec* FindOption(const TCommandSpec& command, const std::string& name) {
  for (const TOptionSpec& o : command.Options)
    if (name == o.Long || (o.Short && name == o.Short)) return &o;
  return nullptr;
}

}  // namespace

const std::vector<TCommandSpec>& Commands() {
  static const std::vector<TCommandSpec> commands = {
      {"ports", "", "the serial ports, one per line",
       "The serial ports in the order of the window's port box, one per line: the name, then (after a tab) what the "
       "system tells of it: driver, USB vendor_id and product_id, manufacturer, product, serial, and by_id, the "
       "/dev/serial/by-id link that names the port stably (on Windows the registry's device name).",
       {{"--json", nullptr, nullptr, "one JSON object a port"}}},
      {"inspect", "FILE.fw", "the firmware file's header, sections and CRC",
       "Reads the file as an upgrade would: the reader's log lines, then a summary of the device id, the page sizes, "
       "the sections and the CRC-32, and the verdict an upgrade would give. Exit 8 when it would send nothing.",
       {}},
      {"pack", "", "a .fw file from raw binary sections",
       "Writes a well-formed .fw file: the header, each section given (raw binary), padded to a multiple of 8 bytes, "
       "and the CRC-32 end record. Page sizes no device can take are refused.",
       {{"--output", "-o", "OUT.fw", "the file to write (required)"},
        {"--device-id", nullptr, "N", "the protocol version the file is for, 0 to 255 (required)"},
        {"--flash-page-size", nullptr, "N", "flash's page size in bytes (required)"},
        {"--eeprom-page-size", nullptr, "N", "EEPROM's page size in bytes (required)"},
        {"--flash-rbf-page-size", nullptr, "N", "flash_rbf's page size in bytes (required)"},
        {"--flash", nullptr, "FILE", "the flash section"},
        {"--eeprom", nullptr, "FILE", "the EEPROM section"},
        {"--flash-rbf", nullptr, "FILE", "the flash_rbf section"}}},
      {"font-table", "SHEET.bmp", "a font sheet converted into its glyph table",
       "Converts a font sheet (8-bit bitmap, 170 to 172 x 425) into the 16,320-byte glyph table the device takes.",
       {{"--output", "-o", "OUT", "the file to write (fonts.hex by default)"}}},
      {"upgrade", "FILE.fw", "the firmware upgrade",
       "The firmware upgrade, as the window's \"Upgrade\" runs it: version handshake at 9600 baud, then every section "
       "at 115200, then the restart. Standard output carries the log lines; a progress bar goes to standard error "
       "when it is a terminal, and what failed, also with --quiet.",
       RunOptions(false), true},
      {"fonts", "SHEET.bmp", "the font upload",
       "The font upload, as the window's \"Send fonts\" runs it: the sheet converted, saved as fonts.hex in the "
       "current directory, and sent into flash from page 1582 at the speed given (as the speed box takes it; 9600 "
       "by default).",
       RunOptions(true), true},
  };
  return commands;
}

const TCommandSpec* FindCommand(const std::string& name) {
  for (const TCommandSpec& c : Commands())
    if (name == c.Name) return &c;
  return nullptr;
}

const std::vector<TExitStatusSpec>& ExitStatuses() {
  static const std::vector<TExitStatusSpec> statuses = {
      {"0", "done"},
      {"1", "internal error"},
      {"2", "usage"},
      {"3", "file: a file could not be opened, read, converted or written"},
      {"4", "port: the port could not be opened or set up"},
      {"5", "no boot loader answer"},
      {"6", "incompatible version"},
      {"7", "transfer failed"},
      {"8", "damaged firmware (or a header the device cannot take)"},
      {"9", "stopped: the run was asked to stop, logged \"Stopped by the user.\" and closed the port"},
      {"10", "a record, log or trace could not be written (the devices' own results are still reported)"},
      {"128+N", "stopped by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP): the run ends through its closing "
                "steps and gives the port back"},
  };
  return statuses;
}

std::string MainHelp() {
  std::string text =
      "usage: kelvo COMMAND [OPTIONS] [ARGS]     kelvo --version\n\n"
      "Loads new contents into a device through its serial boot loader.\n\ncommands:\n";
  for (const TCommandSpec& c : Commands()) {
    std::string name = std::string(c.Name) + (*c.Arguments ? std::string(" ") + c.Arguments : std::string());
    name.resize(22, ' ');
    text += "  " + name + " " + c.Summary + "\n";
  }
  text +=
      "\n'kelvo COMMAND --help' tells its options. A port is COMn on Windows and a\n"
      "device path (/dev/ttyUSB0) elsewhere.\n\nexit status of upgrade and fonts:\n";
  for (const TExitStatusSpec& s : ExitStatuses())
    text += Wrapped("  " + std::string(s.Code), s.Meaning, 4, 78) + "\n";
  return text;
}

std::string CommandHelp(const TCommandSpec& command) {
  std::string text = std::string("usage: kelvo ") + command.Name + (command.Options.empty() ? "" : " [OPTIONS]") +
                     (*command.Arguments ? std::string(" ") + command.Arguments : std::string()) + "\n" +
                     Wrapped("", command.About, 0, 78) + "\n";
  if (!command.Options.empty()) text += "\noptions:\n";
  for (const TOptionSpec& o : command.Options) {
    std::string left = std::string("  ") + (o.Short ? o.Short : "  ") + (o.Short ? ", " : "  ") + o.Long +
                       (o.Value ? std::string(" ") + o.Value : std::string());
    // The help has a column of its own, on the next line after a long option.
    if (left.size() < 25) left.resize(26, ' ');
    else left += "\n" + std::string(26, ' ');
    text += Wrapped(left, o.Help, 26, 78) + "\n";
  }
  if (command.Options.size() > 1) text += "Options take their value as --opt VALUE or --opt=VALUE; -- ends the options.\n";
  if (command.Runs) {
    text += "\nexit status:\n";
    for (const TExitStatusSpec& s : ExitStatuses())
      text += Wrapped("  " + std::string(s.Code), s.Meaning, 4, 78) + "\n";
  }
  return text;
}


std::string TParsed::Require(const std::string& option) const {
  const auto found = Values.find(option);
  if (found == Values.end()) throw EUsage("missing " + option);
  return found->second;
}

std::string TParsed::Value(const std::string& option, const std::string& fallback) const {
  const auto found = Values.find(option);
  return found == Values.end() ? fallback : found->second;
}

uint32_t TParsed::Number(const std::string& option, uint32_t limit) const {
  const std::string text = Require(option);
  uint64_t value = 0;
  if (!ParseNumber(text, value) || value > limit)
    throw EUsage(option + " takes a number from 0 to " + std::to_string(limit) + ", not '" + text + "'");
  return static_cast<uint32_t>(value);
}

std::string TParsed::One(const char* what) const {
  if (Positional.size() != 1) throw EUsage(std::string("expects one ") + what);
  return Positional[0];
}

TParsed Parse(const std::vector<std::string>& args, const TCommandSpec& command) {
  TParsed parsed;
  bool options = true;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    if (!options || a.size() < 2 || a[0] != '-') {
      parsed.Positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    std::optional<std::string> value;
    const size_t equals = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
    if (equals != std::string::npos) {
      value = a.substr(equals + 1);
      a.resize(equals);
    }
    const TOptionSpec* option = FindOption(command, a);
    if (!option || (!option->Value && value)) throw EUsage("unknown option " + args[i]);
    if (!option->Value) {
      parsed.Flags.insert(option->Long);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) throw EUsage(std::string(option->Long) + " needs a value");
      value = args[++i];
    }
    parsed.Values[option->Long] = *value;
    parsed.All[option->Long].push_back(*value);
  }
  return parsed;
}

}  // namespace kelvo::cli
