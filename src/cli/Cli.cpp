#include "cli/Cli.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <filesystem>
#include <optional>
#include <map>
#include <ostream>
#include <set>

#include "app/Operations.h"
#include "base/ByteBuffer.h"
#include "base/Errors.h"
#include "base/Text.h"
#include "firmware/Crc32.h"
#include "firmware/FirmwareImage.h"
#include "firmware/FirmwareWriter.h"
#include "fonts/FontSheet.h"
#include "serial/PortDiscovery.h"
#include "serial/Trace.h"
#include "serial/TextToInt.h"

namespace kelvo::cli {

namespace {

const char* const MainHelp =
    "usage: kelvo COMMAND [OPTIONS] [ARGS]     kelvo --version\n"
    "\n"
    "Loads new contents into a device through its serial boot loader.\n"
    "\n"
    "commands:\n"
    "  ports                      the serial ports, one per line\n"
    "  inspect FILE.fw            the firmware file's header, sections and CRC\n"
    "  pack -o OUT.fw ...         a .fw file from raw binary sections\n"
    "  font-table SHEET.bmp       a font sheet converted into its glyph table\n"
    "  upgrade --port PORT FILE.fw  the firmware upgrade\n"
    "  fonts --port PORT SHEET.bmp  the font upload\n"
    "\n"
    "'kelvo COMMAND --help' tells more. A port is COMn on Windows and a device\n"
    "path (/dev/ttyUSB0) elsewhere.\n"
    "\n"
    "options of upgrade and fonts:\n"
    "  -p, --port PORT   the port; a relative path is taken from the current folder\n"
    "  -s, --speed N     fonts only: bits per second, 1 to 4000000 (default 9600)\n"
    "  -q, --quiet       no log lines\n"
    "  --json            one JSON object per event (docs/json-events.md)\n"
    "  --trace FILE      every byte written and read, as it happens (docs/trace.md)\n"
    "  --port more than once: one device on each, all at once; --log-dir DIR keeps\n"
    "  each device's log in a file named after its port; --results FILE appends a\n"
    "  CSV record per device (time, port, operation, file, CRC-32, version, result);\n"
    "  --station serves one board after another on each port until stopped\n"
    "Options take their value as --opt VALUE or --opt=VALUE; -- ends the options.\n"
    "\n"
    "exit status:\n"
    "  0 done   1 internal error   2 usage   3 file   4 port\n"
    "  5 no boot loader answer   6 incompatible version   7 transfer failed\n"
    "  8 damaged firmware   9 stopped\n"
    "  128+N stopped by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP): the run\n"
    "  ends through its closing steps and gives the port back\n";

const std::map<std::string, std::string> CommandHelp = {
    {"ports",
     "usage: kelvo ports [--json]\nThe serial ports in the order of the window's port box, one per line: the name,\n"
     "then (after a tab) what the system tells of it: driver, USB vendor_id and\n"
     "product_id, manufacturer, product, serial, and by_id, the /dev/serial/by-id link\n"
     "that names the port stably (on Windows the registry's device name). --json\n"
     "writes one JSON object a port.\n"},
    {"inspect",
     "usage: kelvo inspect FILE.fw\nReads the file as an upgrade would: the reader's log lines, then a summary of\n"
     "the device id, the page sizes, the sections and the CRC-32. Exit 8 when the\nfile is damaged.\n"},
    {"pack",
     "usage: kelvo pack -o OUT.fw --device-id N --flash-page-size N --eeprom-page-size N\n"
     "                  --flash-rbf-page-size N [--flash FILE] [--eeprom FILE] [--flash-rbf FILE]\n"
     "Writes a well-formed .fw file: the header, each section given (raw binary),\n"
     "padded to a multiple of 8 bytes, and the CRC-32 end record.\n"},
    {"font-table",
     "usage: kelvo font-table SHEET.bmp [-o|--output OUT]\nConverts a font sheet (8-bit bitmap, 170 to 172 x 425) into the 16,320-byte\n"
     "glyph table the device takes, written to OUT (fonts.hex by default).\n"},
    {"upgrade",
     "usage: kelvo upgrade -p|--port PORT [-q|--quiet | --json] [--trace FILE] FILE.fw\n"
     "The firmware upgrade, as the window's \"Upgrade\" runs it: version handshake at\n"
     "9600 baud, then every section at 115200, then the restart. Standard output\n"
     "carries the log lines; a progress bar goes to standard error when it is a terminal.\n"},
    {"fonts",
     "usage: kelvo fonts -p|--port PORT [-s|--speed N] [-q|--quiet | --json] [--trace FILE]\n"
     "                   SHEET.bmp\n"
     "The font upload, as the window's \"Send fonts\" runs it: the sheet converted,\n"
     "saved as fonts.hex in the current directory, and sent into flash from page\n"
     "1582 at the speed given (as the speed box takes it; 9600 by default).\n"},
};

// Options of one command: flags (no value) and valued options, plus positional arguments.
struct TParsed {
  std::map<std::string, std::string> Values;              // the last value of each
  std::map<std::string, std::vector<std::string>> All;   // every value, in order
  std::set<std::string> Flags;
  std::vector<std::string> Positional;
};

class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The short forms and other names of options, by the name the commands use.
const std::map<std::string, std::string> OptionAliases = {
    {"-p", "--port"}, {"-q", "--quiet"}, {"-s", "--speed"}, {"--output", "-o"}};

// Options as shells have them: "--opt value" or "--opt=value", short forms,
// and "--" before arguments that begin with "-".
TParsed Parse(const std::vector<std::string>& args, const std::set<std::string>& valued,
              const std::set<std::string>& flags) {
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
    const auto alias = OptionAliases.find(a);
    if (alias != OptionAliases.end()) a = alias->second;
    if (valued.count(a)) {
      if (!value) {
        if (i + 1 >= args.size()) throw EUsage(a + " needs a value");
        value = args[++i];
      }
      parsed.Values[a] = *value;
      parsed.All[a].push_back(*value);
    } else if (flags.count(a) && !value) {
      parsed.Flags.insert(a);
    } else {
      throw EUsage("unknown option " + args[i]);
    }
  }
  return parsed;
}

std::string Require(const TParsed& p, const std::string& option) {
  const auto found = p.Values.find(option);
  if (found == p.Values.end()) throw EUsage("missing " + option);
  return found->second;
}

uint32_t NumberOption(const TParsed& p, const std::string& option, uint32_t limit) {
  const std::string text = Require(p, option);
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || text[0] == '-' || v > limit) throw EUsage(option + " takes a number from 0 to " + std::to_string(limit));
  return static_cast<uint32_t>(v);
}

std::string OneFile(const TParsed& p, const char* what) {
  if (p.Positional.size() != 1) throw EUsage(std::string("expects one ") + what);
  return p.Positional[0];
}

#if defined(_WIN32)
constexpr bool WindowsAnsi = true;  // log lines and paths are in the ANSI code page
#else
constexpr bool WindowsAnsi = false;
#endif

// The length of the UTF-8 sequence that starts text[i], or 0 when the bytes
// there are no well-formed UTF-8.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  const unsigned char d = at(i + 1);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
    return 0;  // overlong forms, surrogates, past U+10FFFF
  return n;
}

// A JSON string of text. Every line is valid UTF-8 whatever the bytes: those
// that are not UTF-8 (a path's odd byte, the ANSI code page of the log lines
// on Windows) are taken as Latin-1 and escaped, so "pr\u00f3ba" keeps its o-acute.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escaped[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t n = Utf8Length(text, i); n > 0 && !WindowsAnsi) {
      out.append(text, i, n);
      i += n;
    } else {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    }
  }
  return out + "\"";
}

std::string PortDiagnostic(const std::string& port, const TPortError& error, TPortNaming naming);

// Where the runs of one command write, shared by the runs on several ports:
// whole lines, one at a time, and on a terminal a board of progress lines,
// one per run, kept below whatever else is written.
class TSharedOutput {
 public:
  TSharedOutput(TCliContext& context, size_t runs) : Context(context), Board(runs > 1 ? runs : 0) {}
  // A line for standard output (the log, JSON events).
  void Out(const std::string& line) {
    std::lock_guard<std::mutex> lock(Lock);
    EraseBoard();
    Context.Out << line << std::endl;
    DrawBoard();
  }
  void Err(const std::string& line) {
    std::lock_guard<std::mutex> lock(Lock);
    EraseBoard();
    Context.Err << line << std::endl;
    DrawBoard();
  }
  // Run index's progress line.
  void Progress(size_t index, const std::string& line) {
    std::lock_guard<std::mutex> lock(Lock);
    if (index >= Board.size()) return;
    EraseBoard();
    Board[index] = line;
    DrawBoard();
  }
  // The board stays as it is, and what follows goes below it.
  void EndBoard() {
    std::lock_guard<std::mutex> lock(Lock);
    Drawn = 0;
    Board.assign(Board.size(), std::string());
  }
  bool Multiple() const { return !Board.empty(); }
  std::mutex& Guard() { return Lock; }

 private:
  void EraseBoard() {
    if (Drawn == 0) return;
    Context.Err << "\x1b[" << Drawn << "A\r\x1b[J";
    Drawn = 0;
  }
  void DrawBoard() {
    for (const std::string& line : Board) {
      if (line.empty()) continue;
      Context.Err << "\r" << line << "\x1b[K\n";
      ++Drawn;
    }
    Context.Err.flush();
  }
  TCliContext& Context;
  std::mutex Lock;
  std::vector<std::string> Board;
  size_t Drawn = 0;
};

// The command's host of an operation: the file from the arguments, the log
// on standard output, progress on standard error.
class TCliHost : public TOperationHost {
 public:
  TCliHost(TCliContext& context, TSharedOutput& output, size_t index, std::string file, std::string port,
           std::string speed, bool quiet, bool json)
      : Context(context), Output(output), Index(index), File(std::move(file)), PortName(std::move(port)),
        Speed(std::move(speed)), Quiet(quiet), Json(json), Socket(context.MakeSerial(), *context.Clock) {}

  TCOMSocket& Port() override { return Socket; }
  void Log(const std::string& line) override {
    // A line printed on the terminal must not land on the progress line.
    if (!Quiet && !Json && Context.OutIsTerminal) EndBar();
    Remember(line);
    if (LogFile) {
      std::fprintf(LogFile.get(), "%s\n", line.c_str());
      std::fflush(LogFile.get());
    }
    if (Json)
      Output.Out("{\"event\":\"log\"" + PortField() + ",\"line\":" + JsonString(line) + "}");
    else if (!Quiet)
      Output.Out(Prefix() + line);
  }
  // With several ports each line says its port.
  std::string Prefix() const {
    return !Label.empty() ? "[" + Label + "] " : Output.Multiple() ? "[" + PortName + "] " : std::string();
  }
  // A station's boards: "PORT #N" before each line.
  void SetLabel(std::string label) { Label = std::move(label); }
  std::string PortField() const { return Output.Multiple() ? ",\"port\":" + JsonString(PortName) : std::string(); }
  const std::string& PortText() const { return PortName; }
  // The boot loader's protocol version, once the handshake has read it.
  std::string ProtocolVersion() const { return Version == "?" ? std::string() : Version; }
  // The device's exact message log in a file of its own, as it happens.
  bool OpenLogFile(const std::string& path) {
    LogFile.reset(std::fopen(path.c_str(), "w"));
    return LogFile != nullptr;
  }
  // The file read once for every run, and the font table already saved.
  void Share(const TByteBuffer* content, bool tableSaved) {
    Preloaded = content;
    TableSaved = tableSaved;
  }
  void LoadFile(const std::string& path, TByteBuffer& content) override {
    if (Preloaded)
      content = *Preloaded;
    else
      content.LoadFromFile(path);
  }
  void SaveTable(const TByteBuffer& table, const std::string& fileName) override {
    if (!TableSaved) TOperationHost::SaveTable(table, fileName);
  }
  void SetProgressMax(int32_t) override {}
  void SetProgressPosition(int32_t) override {}
  void TransferStarted(TTargetMemory target, uint32_t pageSize, uint32_t pageCount) override {
    Target = target;
    PageSize = pageSize;
    SectionPages = pageCount;
    SectionDone = 0;
    if (pageCount > 0) Draw();  // an empty section sends nothing to show
  }
  void PageAttempted(uint32_t, bool acknowledged) override {
    if (!acknowledged) {
      ++Retries;
      return;
    }
    ++SectionDone;
    Sent[Target].Pages += 1;
    Sent[Target].Bytes += PageSize;
    if (Json)
      Output.Out("{\"event\":\"progress\"" + PortField() + ",\"memory\":\"" + MemoryNames(Target).Key +
                 "\",\"page\":" + std::to_string(SectionDone) + ",\"pages\":" + std::to_string(SectionPages) +
                 ",\"bytes\":" + std::to_string(BytesSent()) + ",\"retries\":" + std::to_string(Retries) + "}");
    Draw();
  }
  void ProcessMessages() override {}
  std::optional<std::string> ChooseFile(const TOpenDialogParams&) override { return File; }
  std::string PortText() override { return PortName; }
  std::string SpeedText() override { return Speed; }
  void SetBusy(bool) override {}
  const TStopRequest* StopRequest() override { return Context.Stop; }
  void EndBar() {
    if (BarShown && !Output.Multiple()) {
      std::lock_guard<std::mutex> lock(Output.Guard());
      Context.Err << "\n";
    }
    BarShown = false;
  }

  // The pages the whole run will send, when the command could tell them
  // beforehand (the time left then covers the run, not one section).
  void ExpectPages(uint64_t pages, uint64_t bytes) {
    TotalPages = pages;
    TotalBytes = bytes;
  }
  // The run's time so far, or its whole time once it has ended.
  double Seconds() const {
    const auto end = RunEnd ? *RunEnd : std::chrono::steady_clock::now();
    return std::chrono::duration<double>(end - RunStart).count();
  }
  void RunEnded() {
    EndBar();
    RunEnd = std::chrono::steady_clock::now();
  }
  uint64_t PagesSent() const { return Sent[0].Pages + Sent[1].Pages + Sent[2].Pages; }
  uint64_t BytesSent() const { return Sent[0].Bytes + Sent[1].Bytes + Sent[2].Bytes; }
  uint64_t RetryCount() const { return Retries; }

  // "flash 4 pages (1056 B), EEPROM ...; 2.4 s, 692 B/s, 0 retries"
  std::string Summary() const {
    std::string text;
    for (int m = 0; m < 3; ++m) {
      if (Sent[m].Pages == 0) continue;
      text += (text.empty() ? "" : ", ") + std::string(MemoryNames(static_cast<TTargetMemory>(m)).Label) + " " +
              std::to_string(Sent[m].Pages) + " pages (" + std::to_string(Sent[m].Bytes) + " B)";
    }
    if (text.empty()) text = "nothing sent";
    char tail[96];
    const double seconds = Seconds();
    std::snprintf(tail, sizeof tail, "; %.1f s, %.0f B/s, %llu retries", seconds, seconds > 0 ? BytesSent() / seconds : 0.0,
                  static_cast<unsigned long long>(Retries));
    return text + tail;
  }
  void ErrorRaised(const std::string& message, const std::string& reason) override {
    Raised = reason.empty() ? message : message + ": " + reason;
  }

  // One line for standard error that says what failed and why.
  std::string Diagnostic(TOperationResult result, const std::atomic<int>* signal) {
    switch (result) {
      case orCompleted:
      case orCancelled: return std::string();
      case orFileError:
      case orInternalError: return Raised;
      case orPortError: return PortDiagnostic(PortName, Socket.LastError(), Socket.Naming());
      case orNoAnswer:
        return "no boot loader answered on " + PortName + " (is the device in its boot loader? is it the right port?)";
      case orIncompatible:
        return File + " is for protocol version " + DeviceId + ", but the boot loader on " + PortName + " reports " +
               Version;
      case orTransferError: return "the transfer to " + PortName + " failed: " + LastEngineLine;
      case orDamagedFirmware: return File + ": " + (FirmwareFault.empty() ? Raised : FirmwareFault);
      case orStopped:
        return signal && *signal ? "stopped by signal " + std::to_string(signal->load()) : std::string("stopped");
    }
    return std::string();
  }

 private:
  TCliContext& Context;
  TSharedOutput& Output;
  size_t Index;
  struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, TFileCloser> LogFile;
  const TByteBuffer* Preloaded = nullptr;
  bool TableSaved = false;
  std::string Label;
  std::string File, PortName, Speed;
  bool Quiet, Json;
  TCOMSocket Socket;
  TTargetMemory Target = tmFlash;
  uint32_t PageSize = 0, SectionPages = 0, SectionDone = 0;
  uint64_t TotalPages = 0, TotalBytes = 0, Retries = 0;
  struct TSent {
    uint64_t Pages = 0, Bytes = 0;
  } Sent[3];
  std::chrono::steady_clock::time_point RunStart = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> RunEnd;
  bool BarShown = false;

  // One line on the terminal, redrawn in place and never wider than it:
  // "flash    12/62  19%  1.2 kB/s  8 s left [####          ]".
  void Draw() {
    if (Json || !Context.ErrIsTerminal) return;
    const uint64_t donePages = PagesSent(), doneBytes = BytesSent();
    const bool whole = TotalPages > 0 && donePages <= TotalPages;
    const uint64_t done = whole ? donePages : SectionDone, total = whole ? TotalPages : SectionPages;
    const uint64_t bytesLeft = whole ? TotalBytes - std::min(TotalBytes, doneBytes)
                                     : static_cast<uint64_t>(SectionPages - SectionDone) * PageSize;
    const double seconds = Seconds(), rate = seconds > 0 ? doneBytes / seconds : 0;
    const int percent = total == 0 ? 100 : static_cast<int>(100 * done / total);
    char text[128];
    int n = std::snprintf(text, sizeof text, "%-9s %llu/%llu %3d%% %6.1f kB/s", MemoryNames(Target).Key,
                          static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent,
                          rate / 1000);
    if (rate > 0 && bytesLeft > 0)
      n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " %5.0f s left", bytesLeft / rate);
    std::string line = Prefix() + text;
    const int width = Context.TerminalWidth > 0 ? Context.TerminalWidth : 80;
    const int bar = width - 1 - static_cast<int>(line.size()) - 3;
    if (bar >= 10) {
      const int filled = static_cast<int>(bar * percent / 100);
      line += " [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(bar - filled), ' ') + "]";
    }
    if (static_cast<int>(line.size()) > width - 1) line.resize(static_cast<size_t>(width > 1 ? width - 1 : 0));
    BarShown = true;
    if (Output.Multiple()) {
      Output.Progress(Index, line);
      return;
    }
    // Back to the line's start, and what an earlier, longer line left cleared.
    std::lock_guard<std::mutex> lock(Output.Guard());
    Context.Err << "\r" << line << "\x1b[K";
    Context.Err.flush();
  }
  // What the diagnostics draw on.
  std::string Raised, DeviceId = "?", Version = "?", LastEngineLine, FirmwareFault;
  void Remember(const std::string& line) {
    auto after = [&](const char* prefix, std::string& into, bool trimDots) {
      if (line.rfind(prefix, 0) != 0) return;
      into = line.substr(std::strlen(prefix));
      if (trimDots) into = into.substr(0, into.find_first_of(" .("));
    };
    after("DeviceID: ", DeviceId, true);
    after("Protokol version: ", Version, true);
    after("Firmware error: ", FirmwareFault, false);
    if (!line.empty() && line[0] == ' ' && line.find("Number of pages") == std::string::npos &&
        line.find("The size of the data") == std::string::npos)
      LastEngineLine = line.substr(line.find_first_not_of(' '));
  }
};

// What the command says of a port that could not be opened or set up.
std::string PortDiagnostic(const std::string& port, const TPortError& error, TPortNaming naming) {
  switch (error.Fault) {
    case pfBadName:
      return port + (naming == pnComNumber ? " is no port name: COM and a number, such as COM3"
                                           : " is no port name: a device path, such as /dev/ttyUSB0");
    case pfBusy: return port + " is busy: another program holds it";
    case pfNotSerial: return port + " is not a serial port";
    case pfSettings: return port + " refused the line settings: " + error.Text;
#if !defined(_WIN32)
    case pfDenied: return "cannot open " + port + ": " + error.Text + " (on Linux, add the user to the dialout group)";
#endif
    default: return "cannot open " + port + (error.Text.empty() ? std::string() : ": " + error.Text);
  }
}

int StatusOf(TOperationResult result) {
  switch (result) {
    case orCompleted: return esOk;
    case orCancelled: return esInternal;
    case orFileError: return esFile;
    case orPortError: return esPort;
    case orNoAnswer: return esNoAnswer;
    case orIncompatible: return esIncompatible;
    case orTransferError: return esTransfer;
    case orDamagedFirmware: return esDamagedFirmware;
    case orStopped: return esStopped;
    case orInternalError: return esInternal;
  }
  return esInternal;
}

const char* ResultName(TOperationResult result) {
  switch (result) {
    case orCompleted: return "completed";
    case orCancelled: return "cancelled";
    case orFileError: return "file error";
    case orPortError: return "port error";
    case orNoAnswer: return "no boot loader answer";
    case orIncompatible: return "incompatible version";
    case orTransferError: return "transfer failed";
    case orDamagedFirmware: return "damaged firmware";
    case orStopped: return "stopped";
    case orInternalError: return "internal error";
  }
  return "unknown";
}

// The speeds a serial line is set to: a positive decimal number no line takes
// more than.
constexpr uint32_t MaxSpeed = 4000000;

std::string SpeedOption(const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 7 && text.find_first_not_of("0123456789") == std::string::npos;
  const unsigned long speed = digits ? std::strtoul(text.c_str(), nullptr, 10) : 0;
  if (speed == 0 || speed > MaxSpeed)
    throw EUsage("--speed takes a speed in bits per second, from 1 to " + std::to_string(MaxSpeed) + ", not '" + text +
                 "'");
  return std::to_string(speed);
}

// A port named by a path relative to the current folder, where ports are paths.
std::string PortOption(const std::string& text, TCliContext& context) {
  if (text.empty() || text[0] == '/' || context.MakeSerial()->Naming() != pnDevicePath) return text;
  return std::filesystem::absolute(text).lexically_normal().string();
}

// The version of the --json events (docs/json-events.md).
constexpr int JsonSchema = 1;
// The font table goes out as 62 pages.
constexpr uint64_t FontPages = (FontTableSize + FontPageSize - 1) / FontPageSize;

// The pages and bytes an upgrade of file would send, when it can be read.
std::pair<uint64_t, uint64_t> FirmwarePages(const std::string& file) {
  try {
    TByteBuffer content;
    content.LoadFromFile(file);
    TFirmwareImage image;
    ReadFirmwareImage(content, image, [](const std::string&) {});
    uint64_t pages = 0, bytes = 0;
    for (const auto& [pageSize, size] : {std::pair{image.FlashPageSize, image.FlashData.Size()},
                                         std::pair{image.EepromPageSize, image.EepromData.Size()},
                                         std::pair{image.FlashRbfPageSize, image.FlashRbfData.Size()}}) {
      if (CheckPageGeometry(pageSize, size, 0) != pgFits) continue;
      pages += PageCount(size, pageSize);
      bytes += PageCount(size, pageSize) * pageSize;
    }
    return {pages, bytes};
  } catch (const std::exception&) {
    return {0, 0};  // the run itself will say what is wrong with the file
  }
}

// The production line's record: one CSV line per device, appended and
// flushed as each run ends, under a header written when the file is new.
class TResultsFile {
 public:
  static constexpr const char* Header =
      "time,port,operation,file,file_crc32,protocol_version,result,exit,duration_ms,retries";
  explicit TResultsFile(const std::string& path) : File(std::fopen(path.c_str(), "a")) {
    if (!File) throw EFCreateError(path, std::strerror(errno));
    if (std::ftell(File) == 0) Write(Header);
  }
  ~TResultsFile() { std::fclose(File); }
  TResultsFile(const TResultsFile&) = delete;
  TResultsFile& operator=(const TResultsFile&) = delete;
  void Record(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) {
      if (!line.empty()) line += ',';
      line += field.find_first_of(",\"\r\n") == std::string::npos ? field : Quoted(field);
    }
    Write(line);
  }

 private:
  static std::string Quoted(const std::string& field) {
    std::string out = "\"";
    for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(Lock);
    std::fprintf(File, "%s\n", line.c_str());
    std::fflush(File);
  }
  std::FILE* File;
  std::mutex Lock;
};

// Now in UTC, as ISO 8601 to the second.
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The CRC-32 of a whole file, in hex; "" when it cannot be read.
std::string FileCrc32(const std::string& path) {
  try {
    TByteBuffer content;
    content.LoadFromFile(path);
    return Format("%.8X", Crc32Update(content.Data(), static_cast<uint32_t>(content.Size()), 0));
  } catch (const EKelvoError&) {
    return std::string();
  }
}

// How a station looks for a boot loader: a version request at 9600 baud
// about once a second, and a second's wait for its answer.
constexpr uint32_t StationLookMs = 1000;

// An observer for the station's looks at a port: it logs nothing (a look is
// logged only when a boot loader answers) and knows the stop request.
class TLookObserver : public TTransferObserver {
 public:
  explicit TLookObserver(const TStopRequest* stop) : Stop(stop) {}
  void Log(const std::string&) override {}
  void SetProgressMax(int32_t) override {}
  void SetProgressPosition(int32_t) override {}
  void ProcessMessages() override {}
  const TStopRequest* StopRequest() override { return Stop; }

 private:
  const TStopRequest* Stop;
};

// One look: whether a boot loader answers on port now.
bool BootLoaderAnswers(TCliContext& context, const std::string& port, uint8_t& version) {
  TCOMSocket socket(context.MakeSerial(), *context.Clock);
  TLookObserver observer(context.Stop);
  const bool answered = socket.Connect(port, BlcHandshakeBaudRate) &&
                        ReadProtocolVersion(socket, observer, version, StationLookMs).Result == trCompleted;
  socket.Close();
  return answered;
}

// Sleeps up to ms, looking at the stop request; false once it is made.
bool StationPause(TCliContext& context, uint32_t ms) {
  for (uint32_t slept = 0; slept < ms; slept += 50) {
    if (StopRequested(context.Stop)) return false;
    context.Clock->SleepMs(50);
  }
  return !StopRequested(context.Stop);
}

// A port name as a file name: the characters a file name cannot hold become _.
// A station's boards each get their own: "ttyUSB0-3.log".
std::string LogFileName(const std::string& port, unsigned board = 0) {
  std::string name = port;
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') c = '_';
  return name + (board ? "-" + std::to_string(board) : std::string()) + ".log";
}

// The exit status of one port's run: a stop that a signal asked for is
// 128 + its number, as the shell expects.
int ExitStatusOf(TOperationResult result, const TCliContext& context) {
  if (result == orStopped && context.StopSignal && *context.StopSignal != 0) return 128 + *context.StopSignal;
  return StatusOf(result);
}

// A device's record in the results file.
void Record(TResultsFile* results, const std::string& label, bool upgrade, const std::string& file,
            const std::string& crc, const TCliHost& host, TOperationResult result, int status) {
  if (!results) return;
  results->Record({UtcNow(), label, upgrade ? "upgrade" : "fonts", file, crc, host.ProtocolVersion(),
                   ResultName(result), std::to_string(status), std::to_string(static_cast<uint64_t>(host.Seconds() * 1000)),
                   std::to_string(host.RetryCount())});
}

// Opens a run's log file in --log-dir; EFCreateError when it cannot.
void OpenLogFile(TCliHost& host, const std::string& dir, unsigned board = 0) {
  const std::string path = (std::filesystem::path(dir) / LogFileName(host.PortText(), board)).string();
  if (!host.OpenLogFile(path)) throw EFCreateError(path, std::strerror(errno));
}

int RunOperation(const std::vector<std::string>& args, TCliContext& context, bool upgrade) {
  const TParsed p = Parse(args,
                          upgrade ? std::set<std::string>{"--port", "--trace", "--log-dir", "--results"}
                                  : std::set<std::string>{"--port", "--speed", "--trace", "--log-dir", "--results"},
                          {"--quiet", "--json", "--station"});
  Require(p, "--port");
  const auto resultsOption = p.Values.find("--results");
  std::unique_ptr<TResultsFile> results;
  if (resultsOption != p.Values.end()) results = std::make_unique<TResultsFile>(resultsOption->second);
  // --port more than once: one device on each, all at the same time.
  std::vector<std::string> ports;
  for (const std::string& text : p.All.at("--port")) {
    const std::string port = PortOption(text, context);
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) throw EUsage("port " + port + " given twice");
    ports.push_back(port);
  }
  const std::string file = OneFile(p, upgrade ? "firmware file" : "font sheet");
  const bool json = p.Flags.count("--json") > 0, quiet = p.Flags.count("--quiet") > 0;
  const bool station = p.Flags.count("--station") > 0;
  if (station && json) throw EUsage("--station and --json exclude each other");
  if (json && quiet) throw EUsage("--quiet and --json exclude each other");
  const auto speedOption = p.Values.find("--speed");
  const std::string speed = speedOption == p.Values.end() ? "9600" : SpeedOption(speedOption->second);
  // With --trace every byte on the line goes to a file as it happens.
  const auto traced = p.Values.find("--trace");
  TCliContext tracing = context;
  if (traced != p.Values.end()) {
    auto trace = std::make_shared<TTraceFile>(traced->second);
    if (!trace->IsOpen()) throw EFCreateError(traced->second, std::strerror(errno));
    trace->SetShared(ports.size() > 1);
    tracing.MakeSerial = [trace, make = context.MakeSerial] {
      return std::make_unique<TTracingSerialDevice>(make(), trace);
    };
  }

  TSharedOutput output(context, ports.size());
  std::vector<std::unique_ptr<TCliHost>> hosts;
  for (size_t i = 0; i < ports.size(); ++i)
    hosts.push_back(std::make_unique<TCliHost>(tracing, output, i, file, ports[i], speed, quiet, json));
  const auto logDirOption = p.Values.find("--log-dir");
  const std::string logDir = logDirOption == p.Values.end() ? std::string() : logDirOption->second;
  if (!logDir.empty() && !station)
    for (const auto& host : hosts) OpenLogFile(*host, logDir);
  // Several runs read the file once, and "Send fonts" saves its table once,
  // before any of them connects.
  TByteBuffer shared;
  bool loaded = false, saved = false;
  if (ports.size() > 1 || station) {
    try {
      shared.LoadFromFile(file);
      loaded = true;
      if (!upgrade) {
        TByteBuffer table;
        TByteBuffer content = shared;
        ConvertFontSheet(content, table);
        SaveFontTable(table, FontTableFileName);
        saved = true;
      }
    } catch (const EKelvoError&) {
      // Each run meets the error again and reports it in its own log.
    }
    for (const auto& host : hosts) host->Share(loaded ? &shared : nullptr, saved);
  }
  const auto [pages, bytes] = upgrade ? FirmwarePages(file) : std::pair<uint64_t, uint64_t>{FontPages, FontPages * FontPageSize};
  for (const auto& host : hosts) {
    host->ExpectPages(pages, bytes);
    if (json)
      output.Out("{\"event\":\"start\",\"schema\":" + std::to_string(JsonSchema) + ",\"tool\":\"kelvo " KELVO_VERSION
                 "\",\"command\":\"" + (upgrade ? "upgrade" : "fonts") + "\",\"port\":" + JsonString(host->PortText()) +
                 ",\"file\":" + JsonString(file) + "}");
  }

  // Each device its own complete run; one device's failure never stops the
  // others, and the one stop request (Ctrl-C) stops them all.
  std::vector<TOperationResult> outcomes(hosts.size(), orInternalError);
  const std::string crc = results ? FileCrc32(file) : std::string();
  if (station) {
    const uint64_t expectedPages = pages, expectedBytes = bytes;
    // Each port serves one board after another until the stop request:
    // wait for a boot loader, run, record, wait until the board is gone.
    auto serve = [&](size_t i) {
      const std::string port = hosts[i]->PortText();
      for (unsigned board = 1;; ++board) {
        uint8_t version = 0;
        while (!BootLoaderAnswers(tracing, port, version))
          if (!StationPause(tracing, StationLookMs)) return;
        const std::string label = port + " #" + std::to_string(board);
        TCliHost host(tracing, output, i, file, port, speed, quiet, false);
        host.SetLabel(label);
        host.Share(loaded ? &shared : nullptr, saved);
        host.ExpectPages(expectedPages, expectedBytes);
        if (!logDir.empty()) OpenLogFile(host, logDir, board);
        std::string remembered;
        const TOperationResult outcome = upgrade ? RunUpgrade(host, remembered) : RunFontUpload(host, remembered);
        host.RunEnded();
        const int own = ExitStatusOf(outcome, context);
        output.Err(label + ": " + ResultName(outcome) + " (exit " + std::to_string(own) + ")");
        Record(results.get(), label, upgrade, file, crc, host, outcome, own);
        if (outcome == orStopped) return;
        // The next board only once this one has left its boot loader or the port.
        while (BootLoaderAnswers(tracing, port, version))
          if (!StationPause(tracing, StationLookMs)) return;
      }
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < hosts.size(); ++i) threads.emplace_back(serve, i);
    for (std::thread& t : threads) t.join();
    output.EndBoard();
    return StopRequested(context.Stop) && context.StopSignal && *context.StopSignal ? 128 + *context.StopSignal : esOk;
  }
  auto run = [&](size_t i) {
    std::string remembered;
    outcomes[i] = upgrade ? RunUpgrade(*hosts[i], remembered) : RunFontUpload(*hosts[i], remembered);
    hosts[i]->RunEnded();
    Record(results.get(), hosts[i]->PortText(), upgrade, file, crc, *hosts[i], outcomes[i],
           ExitStatusOf(outcomes[i], context));
  };
  if (hosts.size() == 1) {
    run(0);
  } else {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < hosts.size(); ++i) threads.emplace_back(run, i);
    for (std::thread& t : threads) t.join();
    output.EndBoard();
  }

  int status = esOk;
  for (size_t i = 0; i < hosts.size(); ++i) {
    TCliHost& host = *hosts[i];
    const int own = ExitStatusOf(outcomes[i], context);
    if (status == esOk) status = own;  // the first port, in the order given, that failed
    if (hosts.size() == 1 && context.ErrIsTerminal && !json && host.PagesSent() > 0) output.Err(host.Summary());
    if (hosts.size() > 1) {
      char line[160];
      std::snprintf(line, sizeof line, "%.1f s, %llu retries", host.Seconds(),
                    static_cast<unsigned long long>(host.RetryCount()));
      output.Err(host.PortText() + ": " + ResultName(outcomes[i]) + " (exit " + std::to_string(own) + "), " + line);
    }
    // Standard output keeps exactly the log; what failed goes to standard
    // error, also with --quiet.
    const std::string diagnostic = host.Diagnostic(outcomes[i], context.StopSignal);
    if (!diagnostic.empty()) output.Err("kelvo: " + host.Prefix() + diagnostic);
    if (json)
      output.Out("{\"event\":\"result\",\"status\":\"" + std::string(ResultName(outcomes[i])) +
                 "\",\"exit\":" + std::to_string(own) + ",\"port\":" + JsonString(host.PortText()) +
                 ",\"file\":" + JsonString(file) +
                 ",\"duration_ms\":" + std::to_string(static_cast<uint64_t>(host.Seconds() * 1000)) +
                 ",\"bytes\":" + std::to_string(host.BytesSent()) + ",\"pages\":" + std::to_string(host.PagesSent()) +
                 ",\"retries\":" + std::to_string(host.RetryCount()) + "}");
  }
  return status;
}

// One port a line, its name first and then what the system tells of it
// (a tab between, for scripts that want the name alone); or JSON lines.
int Ports(const std::vector<std::string>& args, TCliContext& context) {
  const TParsed p = Parse(args, {}, {"--json"});
  if (!p.Positional.empty()) throw EUsage("ports takes no arguments");
  std::vector<TPortDetails> ports;
  if (context.ListPortDetails)
    context.ListPortDetails(ports);
  else
    EnumerateSystemSerialPortDetails(ports);
  const bool json = p.Flags.count("--json") > 0;
  for (const TPortDetails& port : ports) {
    if (json) {
      context.Out << "{\"port\":" << JsonString(port.Name);
      for (const auto& [field, value] : port.Fields) context.Out << ",\"" << field << "\":" << JsonString(value);
      context.Out << "}\n";
      continue;
    }
    context.Out << port.Name;
    std::string details;
    for (const auto& [field, value] : port.Fields)
      details += (details.empty() ? "" : " ") + field + "=" +
                 (value.find(' ') == std::string::npos ? value : "\"" + value + "\"");
    if (!details.empty()) context.Out << "\t" << details;
    context.Out << "\n";
  }
  return esOk;
}

int Inspect(const std::vector<std::string>& args, TCliContext& context) {
  const TParsed p = Parse(args, {}, {});
  const std::string path = OneFile(p, "firmware file");
  TByteBuffer content;
  content.LoadFromFile(path);
  TFirmwareImage image;
  try {
    ReadFirmwareImage(content, image, [&](const std::string& line) { context.Out << line << "\n"; });
  } catch (const EStreamReadError& e) {
    context.Out << "Error: [" << e.what() << "].\n";
    return esDamagedFirmware;
  }
  auto section = [&](const char* name, const TByteBuffer& data, uint32_t pageSize, bool present) {
    const uint64_t pages = pageSize == 0 ? 0 : (data.Size() + pageSize - 1) / pageSize;
    context.Out << name << ": " << (present ? std::to_string(data.Size()) + " bytes, " + std::to_string(pages) +
                                                  " pages of " + std::to_string(pageSize)
                                            : std::string("none"))
                << "\n";
  };
  context.Out << "Device ID: " << (image.HasHeader ? std::to_string(image.DeviceID) : "no header") << "\n";
  context.Out << "Page sizes: flash " << image.FlashPageSize << ", EEPROM " << image.EepromPageSize << ", flash_rbf "
              << image.FlashRbfPageSize << "\n";
  section("Flash", image.FlashData, image.FlashPageSize, image.HasFlash);
  section("EEPROM", image.EepromData, image.EepromPageSize, image.HasEeprom);
  section("Flash_rbf", image.FlashRbfData, image.FlashRbfPageSize, image.HasFlashRbf);
  context.Out << "CRC-32: " << (image.CrcOk ? "verified" : "not verified") << "\n";
  const std::string fault = FirmwareFault(image);
  context.Out << "Verdict: " << (fault.empty() ? "fit to send" : fault + ", an upgrade would send nothing") << "\n";
  return fault.empty() ? esOk : esDamagedFirmware;
}

std::vector<uint8_t> LoadSection(const TParsed& p, const std::string& option) {
  const auto found = p.Values.find(option);
  if (found == p.Values.end()) return {};
  TByteBuffer data;
  data.LoadFromFile(found->second);
  if (data.Size() > 0xFFFFFFF8u) throw EUsage(option + " file is too large for a .fw section");
  return data.Contents();
}

// A section's length in the file (LoadSection keeps it within 32 bits).
uint32_t PaddedSize(const std::vector<uint8_t>& section) {
  return PaddedSectionLength(static_cast<uint32_t>(section.size()));
}

int Pack(const std::vector<std::string>& args) {
  const TParsed p = Parse(args,
                          {"-o", "--device-id", "--flash-page-size", "--eeprom-page-size", "--flash-rbf-page-size",
                           "--flash", "--eeprom", "--flash-rbf"},
                          {});
  if (!p.Positional.empty()) throw EUsage("unexpected argument " + p.Positional[0]);
  const std::string out = Require(p, "-o");
  TFwHeader header;
  header.DeviceID = static_cast<uint8_t>(NumberOption(p, "--device-id", 255));
  header.FlashPageSize = NumberOption(p, "--flash-page-size", 0xFFFFFFFFu);
  header.EepromPageSize = NumberOption(p, "--eeprom-page-size", 0xFFFFFFFFu);
  header.FlashRbfPageSize = NumberOption(p, "--flash-rbf-page-size", 0xFFFFFFFFu);
  const std::vector<uint8_t> flash = LoadSection(p, "--flash"), eeprom = LoadSection(p, "--eeprom"),
                             rbf = LoadSection(p, "--flash-rbf");
  // A file the device could not take is not written: the same verdict as an upgrade's.
  for (const std::string& fault : {SectionFault("flash", header.FlashPageSize, PaddedSize(flash)),
                                   SectionFault("EEPROM", header.EepromPageSize, PaddedSize(eeprom)),
                                   SectionFault("flash_rbf", header.FlashRbfPageSize, PaddedSize(rbf))})
    if (!fault.empty()) throw EUsage(fault + "; no device could take the file");
  const std::vector<uint8_t> file = WriteFirmwareFile(header, flash, eeprom, rbf);
  TByteBuffer(file).SaveToFile(out);
  return esOk;
}

int FontTable(const std::vector<std::string>& args) {
  const TParsed p = Parse(args, {"-o"}, {});
  const std::string sheet = OneFile(p, "font sheet");
  const auto out = p.Values.find("-o");
  TByteBuffer content, table;
  content.LoadFromFile(sheet);
  ConvertFontSheet(content, table);
  SaveFontTable(table, out == p.Values.end() ? FontTableFileName : out->second);
  return esOk;
}

}  // namespace

int RunKelvo(const std::vector<std::string>& args, TCliContext& context) {
  try {
    if (args.empty()) throw EUsage("no command given");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
      context.Out << MainHelp;
      return esOk;
    }
    if (command == "--version" || command == "version") {
      context.Out << "kelvo " KELVO_VERSION "\n";
      return esOk;
    }
    const auto help = CommandHelp.find(command);
    if (help != CommandHelp.end())
      for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h") {
          context.Out << help->second;
          return esOk;
        }
    if (command == "ports") return Ports(args, context);
    if (command == "inspect") return Inspect(args, context);
    if (command == "pack") return Pack(args);
    if (command == "font-table") return FontTable(args);
    if (command == "upgrade") return RunOperation(args, context, true);
    if (command == "fonts") return RunOperation(args, context, false);
    throw EUsage("unknown command '" + command + "'");
  } catch (const EUsage& e) {
    context.Err << "kelvo: " << e.what() << "\nTry 'kelvo --help'.\n";
    return esUsage;
  } catch (const EKelvoError& e) {
    context.Err << "kelvo: " << e.what() << (e.Reason().empty() ? "" : ": " + e.Reason()) << "\n";
    return esFile;
  } catch (const std::exception& e) {
    context.Err << "kelvo: " << e.what() << "\n";
    return esInternal;
  }
}

}  // namespace kelvo::cli
