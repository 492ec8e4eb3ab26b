/*
 * Runs the kelvo command line from start to finish through RunKelvo, with a TCliContext whose
 * serial ports are virtual ones wired to a simulated boot loader and a shared simulated clock.
 * Each test then reads back standard output, standard error, the exit status and the frames the
 * device recorded. TRun builds a fresh context for each case. Tests that need special port
 * behaviour replace MakeSerial with devices whose Present and HeldElsewhere decide whether the
 * port is there or busy, and tests that stop a run hook the clock's AfterSleep to request the stop
 * at a chosen simulated time. Firmware files come from WriteFirmwareFile or TFwFileBuilder in a
 * temporary folder, and device faults come from TDeviceOptions.
 */
#include "signing/Crypto.h"
#include "cli/Cli.h"
#include "cli/Documents.h"
#include "cli/Options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/Version.h"
#include "firmware/FirmwareWriter.h"
#include "fonts/FontSheet.h"
#include "fonts/FontSheetWriter.h"
#include "support/TempDir.h"
#include "support/VirtualRig.h"

namespace kelvo {
namespace {

using cli::RunKelvo;
using cli::TCliContext;
using TLines = std::vector<std::string>;

// Splits captured output into lines so checks can count them and index them.
TLines Lines(const std::string& text) { return test::SplitLines(text); }

// The command against the simulated boot loader on a virtual line.
struct TRun {
  // Members are built in declaration order, so Out and Err exist before Context is given them;
  // moving Context above the streams would hand it unbuilt streams. MakeSerial captures this, so
  // every port the command opens shares the one Line.Device and Line.Clock that the tests inspect
  // afterwards.
  explicit TRun(sim::TDeviceOptions options = {}) : Line(std::move(options)), Context(Out, Err) {
    Context.MakeSerial = [this] { return std::make_unique<sim::TVirtualSerialDevice>(Line.Device, Line.Clock); };
    Context.Clock = &Line.Clock;
    // A fixed port list: COM2 has no details, so `ports` prints its name alone, and the output
    // keeps this order (COM10 after COM2).
    Context.ListPortDetails = [](std::vector<TPortDetails>& l) {
      l = {{"COM1", {{"device", "\\Device\\Serial0"}}}, {"COM2", {}}, {"COM10", {{"device", "\\Device\\VCP0"}}}};
    };
  }
  // Returns the exit status; output collects in Out and Err across calls on the same TRun.
  int operator()(const std::vector<std::string>& args) { return RunKelvo(args, Context); }
  test::TVirtualLine Line;
  std::ostringstream Out, Err;
  TCliContext Context;
};

// Writes the bytes under the given name in the folder and returns the path, so a later call with
// the same name replaces the file.
std::string WriteFw(const test::TTempDir& dir, const std::vector<uint8_t>& bytes, const char* name = "fw.fw") {
  test::WriteFileBytes(dir.File(name), std::string(bytes.begin(), bytes.end()));
  return dir.File(name);
}

// Page sizes 264 (flash), 32 (EEPROM) and 264 (flash_rbf). 700 flash bytes take 3 pages (3 x 264 =
// 792 B), the 3 EEPROM bytes take 1 page of 32, and there is no flash_rbf data, so a run sends 4
// pages.
std::vector<uint8_t> Sample() { return WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(700, 0x11), {1, 2, 3}, {}); }

// Covers no command, an unknown command, a missing port, --port with no value, a missing file, two
// sheets for fonts, an unknown option, pack with a device id of 300, pack without page sizes, and
// --quiet with --json.
TEST(Cli, UsageErrorsNameTheMistakeAndPointToHelp) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"frob"}, {"upgrade", "x.fw"}, {"upgrade", "--port"}, {"upgrade", "--port", "COM3"},
        {"fonts", "--port", "COM3", "a.bmp", "b.bmp"}, {"inspect", "--bogus", "a.fw"},
        {"pack", "-o", "x.fw", "--device-id", "300", "--flash-page-size", "1", "--eeprom-page-size", "1",
         "--flash-rbf-page-size", "1"},
        {"pack", "-o", "x.fw"}, {"upgrade", "--port", "COM3", "--quiet", "--json", "x.fw"}}) {
    TRun run;
    EXPECT_EQ(run(args), kelvo::esUsage) << (args.empty() ? "" : args[0]);
    const TLines err = Lines(run.Err.str());
    // A usage error is exactly two lines: the mistake, then the pointer to help.
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0].rfind("kelvo: ", 0), 0u);
    EXPECT_EQ(err[1], "Try 'kelvo --help'.");
    EXPECT_EQ(run.Out.str(), "");
  }
}

// A network port name that names no port, or a raw one for the upgrade (which
// switches speeds), is refused before the file is read or anything opened.
TEST(Cli, NetworkPortsThatCannotServeAreUsageErrors) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample());
  struct TCase {
    std::vector<std::string> Args;
    const char* Said;
  };
  for (const TCase& c : {
           TCase{{"upgrade", "-p", "rfc2217://bench", fw}, "kelvo: rfc2217://bench is no network port: no port number after the host"},
           TCase{{"fonts", "-p", "tcp://bench:70000", "a.bmp"},
                 "kelvo: tcp://bench:70000 is no network port: the port number '70000' is not one from 1 to 65535"},
           TCase{{"upgrade", "-p", "COM3", "-p", "telnet://bench:23", fw},
                 "kelvo: telnet://bench:23 is no network port: unknown scheme 'telnet': rfc2217://HOST:PORT or "
                 "tcp://HOST:PORT"},
           TCase{{"upgrade", "-p", "tcp://bench:4001", fw},
                 "kelvo: the upgrade needs rfc2217://bench:4001: tcp:// cannot set the speed"},
       }) {
    TRun run;
    EXPECT_EQ(run(c.Args), kelvo::esUsage) << c.Said;
    EXPECT_EQ(Lines(run.Err.str()), (TLines{c.Said, "Try 'kelvo --help'."}));
    EXPECT_EQ(run.Out.str(), "");
    // No recorded frame shows the refusal came before any port was opened.
    EXPECT_TRUE(run.Line.Device.Records().empty()) << "nothing reached the device";
  }
}

TEST(Cli, HelpForTheWholeAndEveryCommand) {
  // Each command's own help starts with its usage line and exits esOk.
  for (const char* command : {"ports", "inspect", "pack", "font-table", "upgrade", "fonts"}) {
    TRun run;
    EXPECT_EQ(run({command, "--help"}), kelvo::esOk);
    EXPECT_NE(run.Out.str().find(std::string("usage: kelvo ") + command), std::string::npos) << command;
  }
  TRun run;
  EXPECT_EQ(run({"--help"}), kelvo::esOk);
  // The overall help lists the exit statuses, including 8.
  EXPECT_NE(run.Out.str().find("8 damaged firmware"), std::string::npos);
}

TEST(Cli, VersionAndOptionsTheWayShellsWriteThem) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"version"}}) {
    TRun run;
    EXPECT_EQ(run(args), kelvo::esOk);
    // KELVO_VERSION is a string literal joined onto the expected text at compile time.
    EXPECT_EQ(run.Out.str(), "kelvo " KELVO_VERSION "\n");
  }
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample());
  // A copy named "-odd.fw" checks that a file name starting with a hyphen is read as a file after
  // "--".
  test::WriteFileBytes(dir.File("-odd.fw"), test::ReadFileBytes(fw));
  // Each spelling runs the same upgrade.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"upgrade", "--port=COM3", "--quiet", fw}, {"upgrade", "-p", "COM3", "-q", fw},
        {"upgrade", "-q", "-p", "COM3", "--", dir.File("-odd.fw")}}) {
    TRun run;
    EXPECT_EQ(run(args), kelvo::esOk) << args[1] << " " << run.Err.str();
    EXPECT_EQ(run.Out.str(), "");
    // Restarted shows that each spelling carried the upgrade through to the final restart.
    EXPECT_TRUE(run.Line.Device.Restarted());
  }
  {
    TRun run;
    // The --output= form is accepted, so the failure is the missing sheet, and it ends with esFile
    // rather than esUsage.
    EXPECT_EQ(run({"font-table", "--output=" + dir.File("t.bin"), "--", dir.File("none.bmp")}), kelvo::esFile);
  }
}

TEST(Cli, SpeedMustBeOneTheLineCanCarry) {
  test::TTempDir dir;
  // Each text must be refused: non-digits, empty, overflow, a sign, zero, one past 4000000, and
  // trailing or leading junk. The sheet does not exist yet, so the usage error is reported before
  // any file is read.
  for (const char* speed : {"abc", "", "99999999999", "-9600", "0", "4000001", "9600x", " 9600"}) {
    TRun run;
    EXPECT_EQ(run({"fonts", "-p", "COM3", "--speed", speed, dir.File("s.bmp")}), kelvo::esUsage) << '"' << speed << '"';
    EXPECT_NE(run.Err.str().find("--speed takes a speed in bits per second, from 1 to 4000000"), std::string::npos);
  }
  const std::vector<uint8_t> sheet = TFontSheet(170, 0).Bytes();
  test::WriteFileBytes(dir.File("s.bmp"), std::string(sheet.begin(), sheet.end()));
  // fonts writes fonts.hex into the current folder; TWorkingFolder points that at the temporary
  // folder while this scope lasts.
  const test::TWorkingFolder working(dir.Path());
  {
    // The top of the range is a speed like any other.
    TRun fastest;
    EXPECT_EQ(fastest({"fonts", "-p", "COM3", "-s", "4000000", "-q", dir.File("s.bmp")}), kelvo::esOk) << fastest.Err.str();
    ASSERT_FALSE(fastest.Line.Device.Records().empty());
    // The speed of the first recorded frame shows the requested speed reached the line.
    EXPECT_EQ(fastest.Line.Device.Records()[0].Baud, 4000000u);
  }
  TRun run;
  EXPECT_EQ(run({"fonts", "-p", "COM3", "-s", "115200", "-q", dir.File("s.bmp")}), kelvo::esOk);
  ASSERT_FALSE(run.Line.Device.Records().empty());
  EXPECT_EQ(run.Line.Device.Records()[0].Baud, 115200u);
}

TEST(Cli, PortsListsOnePerLine) {
  TRun run;
  EXPECT_EQ(run({"ports"}), 0);
  // Details follow the port name after a tab, as key=value.
  EXPECT_EQ(run.Out.str(), "COM1\tdevice=\\Device\\Serial0\nCOM2\nCOM10\tdevice=\\Device\\VCP0\n");
  TRun json;
  EXPECT_EQ(json({"ports", "--json"}), 0);
  const TLines lines = Lines(json.Out.str());
  // --json gives one object per port and line, with the port name and its details as keys.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["port"], "COM1");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["device"], "\\Device\\VCP0");
}

TEST(Cli, UpgradeWritesExactlyTheLogLinesAndNoProgressWhenNotATerminal) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample());
  TRun run;
  EXPECT_EQ(run({"upgrade", "--port", "COM3", fw}), kelvo::esOk);
  const TLines out = Lines(run.Out.str());
  // Without terminal flags set, standard error stays empty and standard output holds exactly these
  // 30 log lines.
  ASSERT_EQ(out.size(), 30u);
  EXPECT_EQ(out[0], "Reading file...");
  EXPECT_EQ(out[9], "Baudrate: 9600");
  EXPECT_EQ(out[29], "Port disconnected.");
  EXPECT_EQ(run.Err.str(), "");
  EXPECT_TRUE(run.Line.Device.Restarted());
}

// On a terminal one line, redrawn in place, never as wide as the terminal
// (or it would wrap), reaching 100 % at the end; then one summary line.
TEST(Cli, ProgressLineFitsTheTerminalAndEndsAtTheWhole) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample());
  for (int width : {40, 80, 132}) {
    TRun run;
    run.Context.ErrIsTerminal = true;
    run.Context.TerminalWidth = width;
    EXPECT_EQ(run({"upgrade", "--port", "COM3", "--quiet", fw}), kelvo::esOk);
    EXPECT_EQ(run.Out.str(), "") << "--quiet drops the log lines";
    const std::string err = run.Err.str();
    std::vector<std::string> draws;
    // Each '\r' starts a redraw, which runs to the next escape, newline or carriage return; each
    // redraw must be narrower than the terminal so the cursor never wraps to a new line.
    for (size_t at = err.find('\r'); at != std::string::npos; at = err.find('\r', at + 1)) {
      const size_t end = err.find_first_of("\x1b\n\r", at + 1);
      draws.push_back(err.substr(at + 1, end - at - 1));
    }
    ASSERT_FALSE(draws.empty());
    for (const std::string& draw : draws) EXPECT_LT(static_cast<int>(draw.size()), width) << draw;
    // 4/4 is the 3 flash pages plus the 1 EEPROM page of the sample.
    EXPECT_NE(draws.back().find("4/4 100%"), std::string::npos) << draws.back() << ": the whole run, 3 + 1 pages";
    const TLines lines = Lines(err);
    // After the progress line comes one summary line that repeats the sample's counts: 3 x 264 =
    // 792 B of flash and 32 B of EEPROM.
    EXPECT_EQ(lines.back().rfind("flash 3 pages (792 B), EEPROM 1 pages (32 B)", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(", 0 retries"), std::string::npos);
  }
  // Log lines end the progress line only when they go to the same terminal.
  for (bool outIsTerminal : {true, false}) {
    sim::TDeviceOptions nack;
    // The nack fault causes one retry, and so one log line written during the progress.
    nack.Faults = {sim::TFault{sim::fkNack, false, 2}};
    TRun run(nack);
    run.Context.ErrIsTerminal = true;
    run.Context.OutIsTerminal = outIsTerminal;
    EXPECT_EQ(run({"upgrade", "--port", "COM3", fw}), kelvo::esOk);
    const std::string err = run.Err.str();
    // When standard output is the same terminal, the log line breaks the progress line and adds
    // newlines; otherwise standard error has only the progress line's end and the summary.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n') == 2, !outIsTerminal)
        << "the progress line and the summary, and nothing more when the log goes elsewhere:\n" << err;
  }
  TRun quiet;
  EXPECT_EQ(quiet({"upgrade", "--port", "COM3", "--quiet", fw}), kelvo::esOk);
  // ErrIsTerminal is false by default, so --quiet leaves standard error empty.
  EXPECT_EQ(quiet.Err.str(), "") << "no progress and no summary when standard error is no terminal";
}

// Every event is one line of valid JSON with its documented fields.
TEST(Cli, JsonEventsFollowTheirSchema) {
  test::TTempDir dir;
#if defined(_WIN32)
  const std::string fw = WriteFw(dir, Sample()), shown = fw;
#else
  // A name that is no UTF-8 is shown with its odd byte taken as Latin-1.
  const std::string fw = WriteFw(dir, Sample(), "fw\xff" ".fw"), shown = dir.File("fw\u00ff.fw");
#endif
  sim::TDeviceOptions options;
  // The nack fault makes one retry, counted as retries 1 in the result and as one more log event.
  options.Faults = {sim::TFault{sim::fkNack, false, 2}};
  TRun run(options);
  EXPECT_EQ(run({"upgrade", "-p", "COM3", "--json", fw}), kelvo::esOk);
  const TLines out = Lines(run.Out.str());
  std::vector<nlohmann::json> events;
  // Each line must parse on its own, so every event is a single complete JSON object.
  for (const std::string& line : out) events.push_back(nlohmann::json::parse(line));  // throws on invalid JSON or UTF-8
  // The events are the start, 31 logs, 4 progress events and the result, so more than 30 in all.
  ASSERT_GT(events.size(), 30u);
  EXPECT_EQ(events.front()["event"], "start");
  EXPECT_EQ(events.front()["schema"], 1);
  EXPECT_EQ(events.front()["command"], "upgrade");
  EXPECT_EQ(events.front()["file"], shown);
  size_t logs = 0, progress = 0;
  for (const nlohmann::json& e : events) {
    if (e["event"] == "log") {
      ++logs;
      EXPECT_TRUE(e["line"].is_string());
    } else if (e["event"] == "progress") {
      ++progress;
      for (const char* key : {"memory", "page", "pages", "bytes", "retries"}) EXPECT_TRUE(e.contains(key)) << key;
    }
  }
  // 30 log lines as in the plain run, plus the retry line.
  EXPECT_EQ(logs, 31u) << "the 30 lines and the retry line";
  EXPECT_EQ(progress, 4u) << "one a page acknowledged";
  const nlohmann::json& result = events.back();
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["exit"], 0);
  EXPECT_EQ(result["port"], "COM3");
  EXPECT_EQ(result["pages"], 4);
  // Bytes count whole pages as sent, 3 x 264 + 32 = 824, not the 703 bytes of data in the file.
  EXPECT_EQ(result["bytes"], 3 * 264 + 32);
  EXPECT_EQ(result["retries"], 1);
  EXPECT_TRUE(result["duration_ms"].is_number());
  // The log's own bytes in the code page of Windows are escaped as Latin-1.
  bool proba = false;
  for (const nlohmann::json& e : events)
    if (e["event"] == "log" && e["line"].get<std::string>().find("pr\xc3\xb3" "ba 1/300") != std::string::npos) proba = true;
  EXPECT_TRUE(proba);
}

// --trace: every frame and page written, every reply read, with its time,
// direction and speed, one call a line.
TEST(Cli, TraceHasEveryByteOnTheLine) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample()), trace = dir.File("trace.txt");
  TRun run;
  EXPECT_EQ(run({"upgrade", "-q", "-p", "COM3", "--trace=" + trace, fw}), kelvo::esOk);
  const TLines lines = Lines(test::ReadFileBytes(trace));
  // Counts the trace lines that contain a text anywhere in them.
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // The version exchange happens at 9600, before the switch to 115200 that the next lines show.
  EXPECT_EQ(count("  TX     9600  FF 45 00 00 00 00 45"), 1) << "the version request at 9600";
  EXPECT_EQ(count("  RX     9600  FF 45 03 00 00 00 48"), 1) << "its reply";
  // Only the start of the flash page 0 frame is matched, since the page bytes follow on the same
  // line.
  EXPECT_EQ(count("  TX   115200  FF 40 00 00"), 1) << "flash page 0's frame";
  EXPECT_EQ(count("  TX   115200  FF 44 00 00 00 00 44"), 1) << "the restart";
  EXPECT_EQ(count("  RX   115200  FF 41 00 00 00 00 41"), 4) << "four pages acknowledged";
  // One open of the device path, one speed change and one close show the speed changes on the port
  // held open, without reopening it.
  EXPECT_EQ(count("open \\\\.\\COM3"), 1) << "the speed changes on the port held open";
  EXPECT_EQ(count("speed 115200"), 1);
  EXPECT_EQ(count("close"), 1);
  TRun refused;
  // A trace file that cannot be created ends the run with esFile.
  EXPECT_EQ(refused({"upgrade", "-p", "COM3", "--trace", dir.File("no/such/folder/t.txt"), fw}), kelvo::esFile);
}

TEST(Cli, StoppedRunEndsWithItsStopLineAndItsOwnStatus) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample());
  sim::TDeviceOptions silent;
  // The silent device answers nothing, so the run keeps retrying until the stop arrives.
  silent.Faults = {sim::TFault{sim::fkDrop, true, 0, 0, 300}};
  TRun run(silent);
  TStopRequest stop;
  run.Context.Stop = &stop;
  // Every simulated sleep reports the clock; once it reaches 500 ms a stop is requested, as a
  // user's interrupt would.
  run.Line.Clock.AfterSleep = [&](uint32_t now) {
    if (now >= 500) stop.Request();
  };
  EXPECT_EQ(run({"upgrade", "--port", "COM3", "--json", fw}), kelvo::esStopped);
  const TLines out = Lines(run.Out.str());
  ASSERT_GE(out.size(), 3u);
  // rfind(..., 0) checks the start of each line, since the seq value after it varies.
  EXPECT_EQ(out[out.size() - 3].rfind("{\"event\":\"log\",\"line\":\"Stopped by the user.\",\"seq\":", 0), 0u);
  EXPECT_EQ(out[out.size() - 2].rfind("{\"event\":\"log\",\"line\":\"Port disconnected.\",\"seq\":", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(out.back())["status"], "stopped");
  // A stopped run has its own status, 9, distinct from the failure statuses.
  EXPECT_EQ(nlohmann::json::parse(out.back())["exit"], 9);
}

// Standard output keeps exactly the log; every failure also says on standard
// error what failed and why, even with --quiet.
// Every kind of failure: its own exit status, and one line on standard
// error that says what failed and why (standard output keeps the log, here
// dropped by --quiet).
// --wait: a port that appears 2 s after the start is waited for (said once)
// and the run goes on; one that never appears fails as a missing port after
// the wait; one held by another program is refused at once.
TEST(Cli, WaitForAPortThatIsNotThereYet) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample());
  struct TCase {
    // AppearsAtMs counts from the start of the run; AtLeastMs and AtMostMs bound the simulated
    // time spent.
    uint32_t AppearsAtMs;  // 0: never
    bool Held;
    int Status;
    uint32_t AtLeastMs, AtMostMs;
  };
  // A port that appears at 2 s is ready within 2000 to 2400 ms; one that never appears fails as
  // esPort after the full 5 s wait; a held one fails as esPort within 100 ms.
  for (const TCase& c : {TCase{2000, false, kelvo::esOk, 2000, 2400}, TCase{0, false, kelvo::esPort, 5000, 5400},
                         TCase{0, true, kelvo::esPort, 0, 100}}) {
    TRun run;
    const uint32_t start = run.Line.Clock.TickMs();
    // c and run are captured by reference; both outlive the run, which ends inside this loop pass.
    run.Context.MakeSerial = [&run, &c, start] {
      auto serial = std::make_unique<sim::TVirtualSerialDevice>(run.Line.Device, run.Line.Clock);
      serial->Present = [&run, &c, start] {
        // A held port counts as present, so it is refused as busy rather than waited for.
        return c.Held || (c.AppearsAtMs != 0 && run.Line.Clock.TickMs() - start >= c.AppearsAtMs);
      };
      serial->HeldElsewhere = c.Held;
      return serial;
    };
    EXPECT_EQ(run({"upgrade", "-q", "--wait", "5", "-p", "COM3", fw}), c.Status) << run.Err.str();
    const uint32_t spent = run.Line.Clock.TickMs() - start;
    EXPECT_GE(spent, c.AtLeastMs);
    // A successful case also includes the upgrade itself, which gets up to 3000 ms more.
    EXPECT_LE(spent, c.AtMostMs + (c.Status == kelvo::esOk ? 3000u : 0u));
    const std::string err = run.Err.str();
    const bool said = err.find("kelvo: waiting for COM3 (up to 5 s)\n") != std::string::npos;
    // The waiting message appears only when the command actually waits, never for a held port.
    EXPECT_EQ(said, !c.Held) << err;
    // find equal to rfind means the message appears at most once.
    EXPECT_EQ(err.find("waiting for"), err.rfind("waiting for")) << "said once";
    if (c.Status == kelvo::esOk) {
      EXPECT_TRUE(run.Line.Device.Restarted());
    }
  }
}

// A file that cannot be sent is refused before any port is looked at, in
// every mode: no wait for a port that is not there, no station's check.
TEST(Cli, AFileThatCannotBeSentEndsBeforeAnyPortIsTouched) {
  test::TTempDir dir;
  // A file ending with a CRC value of 7, which the command is expected to refuse as damaged.
  const std::string damaged =
      WriteFw(dir, TFwFileBuilder().Header({3, 264, 32, 264}).Section(ftFlash, {1}).EndWithCrc(7).Bytes(), "crc.fw");
  const std::string fw = WriteFw(dir, Sample());
  // A key file that is there but holds no key: the command refuses it as a file.
  test::WriteFileBytes(dir.File("bad.pub"), "no key here\n");
  // A trust file that holds no key: a policy under which nothing is trusted.
  test::WriteFileBytes(dir.File("trusted-keys"), "not a key\n");
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    // Cases that keep the default point at a trust file path that does not exist.
    std::string TrustFile = "/nonexistent/kelvo/trusted-keys";
  };
  // The cases cover a damaged file under --wait, --station and several ports, an untrusted file
  // under --wait and --station, and a key file with no key, which is refused as esFile.
  for (const TCase& c : {TCase{{"upgrade", "-q", "--wait", "10", "-p", "COM3", damaged}, kelvo::esDamagedFirmware},
                         TCase{{"upgrade", "-q", "--wait", "10", "-p", "COM3", fw}, kelvo::esUntrusted,
                               dir.File("trusted-keys")},
                         TCase{{"upgrade", "-q", "--station", "-p", "COM3", fw}, kelvo::esUntrusted,
                               dir.File("trusted-keys")},
                         TCase{{"upgrade", "-q", "--station", "-p", "COM3", damaged}, kelvo::esDamagedFirmware},
                         TCase{{"upgrade", "-q", "--wait", "10", "-p", "COM3", "-p", "COM4", damaged},
                               kelvo::esDamagedFirmware},
                         TCase{{"upgrade", "-q", "--station", "-p", "COM3", "--trust", dir.File("bad.pub"), fw},
                               kelvo::esFile}}) {
    TRun run;
    run.Context.TrustFile = c.TrustFile;
    uint32_t looks = 0;
    run.Context.MakeSerial = [&run, &looks] {
      auto serial = std::make_unique<sim::TVirtualSerialDevice>(run.Line.Device, run.Line.Clock);
      // Every look at the port is counted and finds nothing, so any look, or any wait under
      // --wait, would show in looks or in the time spent.
      serial->Present = [&looks] {
        ++looks;
        return false;
      };
      return serial;
    };
    const uint32_t start = run.Line.Clock.TickMs();
    EXPECT_EQ(run(c.Args), c.Status) << run.Err.str();
    EXPECT_EQ(looks, 0u) << c.Args[3];
    // Under 100 ms of simulated time: no wait for a port took place.
    EXPECT_LT(run.Line.Clock.TickMs() - start, 100u) << c.Args[3];
    EXPECT_EQ(run.Err.str().find("waiting for"), std::string::npos) << run.Err.str();
  }
}

// A port whose opening takes as long as a network connect may (5 s) unless
// the stop it is given ends it, and which then is not there.
class TSlowOpening : public sim::TVirtualSerialDevice {
 public:
  // Present is always false, so the port never appears, and every Open costs simulated time.
  TSlowOpening(sim::TBootLoaderDevice& device, TClock& clock) : TVirtualSerialDevice(device, clock), Waits(clock) {
    Present = [] { return false; };
  }
  // Keeps the stop the command hands over so Open can check it; the callback is not used.
  void WatchStop(const TStopRequest* stop, const std::function<void()>&) override { Watched = stop; }
  bool Open(const std::string& path) override {
    // Sleeps in 50 ms slices for up to 5000 ms and checks the stop before each slice, so a stop
    // ends the open within one slice.
    for (uint32_t waited = 0; waited < 5000 && !StopRequested(Watched); waited += 50) Waits.SleepMs(50);
    return TVirtualSerialDevice::Open(path);
  }

 private:
  // Sleeping on the simulated clock moves it forward and runs its AfterSleep hook.
  TClock& Waits;
  const TStopRequest* Watched = nullptr;
};

// Every look at a port sees the stop: the wait for ports that are not there
// yet, and a station's check and looks, end within a slice of it.
TEST(Cli, EveryLookAtAPortSeesTheStop) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"upgrade", "-q", "--wait", "60", "-p", "COM3", "-p", "COM4", fw},
        std::vector<std::string>{"upgrade", "-q", "--station", "-p", "COM3", "-p", "COM4", "-p", "COM5", fw}}) {
    TRun run;
    TStopRequest stop;
    run.Context.Stop = &stop;
    run.Context.MakeSerial = [&run] { return std::make_unique<TSlowOpening>(run.Line.Device, run.Line.Clock); };
    const uint32_t start = run.Line.Clock.TickMs();
    // The stop comes 1000 ms after the start, while the command is still waiting for or opening
    // ports.
    run.Line.Clock.AfterSleep = [&stop, start](uint32_t now) {
      if (now - start >= 1000) stop.Request();
    };
    run(args);
    // Finishing before 1300 ms means the stop was seen within 300 ms, although each slow open
    // alone would take 5 s and there are several ports.
    EXPECT_LT(run.Line.Clock.TickMs() - start, 1300u) << args[2] << ": " << run.Err.str();
  }
}

TEST(Cli, EveryFailureHasItsStatusAndSaysWhatFailed) {
  test::TTempDir dir;
  const std::string fw = WriteFw(dir, Sample());
  // A flash page size of 0 makes a file that the command rejects before sending anything.
  const std::string badPage =
      WriteFw(dir, TFwFileBuilder().Header({3, 0, 32, 264}).Section(ftFlash, {1}).End().Bytes(), "bad.fw");
  const std::string badCrc =
      WriteFw(dir, TFwFileBuilder().Header({3, 264, 32, 264}).Section(ftFlash, {1}).EndWithCrc(7).Bytes(), "crc.fw");
  const std::vector<uint8_t> sheet = TFontSheet(170, 0).Bytes();
  test::WriteFileBytes(dir.File("s.bmp"), std::string(sheet.begin(), sheet.end()));
  const test::TWorkingFolder working(dir.Path());  // fonts.hex goes there
  // plain has no faults; the silent device ends as esNoAnswer, the mute one as a transfer failure
  // at flash page 1 after 300 attempts, and the nacks one as 300 refusals of that page.
  sim::TDeviceOptions plain, silent, v2, refusing, noisy, mute, nacks, echoing;
  echoing.Faults = {sim::TFault{sim::fkEcho}};
  silent.Faults = {sim::TFault{sim::fkDrop, true, 0, 0, 300}};
  mute.Faults = {sim::TFault{sim::fkDrop, false, 0, 0, 300}};
  nacks.Faults = {sim::TFault{sim::fkNack, false, 1, 0, 300}};
  noisy.Faults = {sim::TFault{sim::fkBabble, true}};
  // A boot loader reporting protocol version 2, while the sample expects 3.
  v2.Version = 2;
  // The page number fault makes the device report a page number error.
  refusing.Faults = {sim::TFault{sim::fkPageNumber, false, 2}};
  struct TCase {
    sim::TDeviceOptions Options;
    std::vector<std::string> Args;
    int Status;
    std::string Line;  // on standard error; "" where the command says nothing there
    bool Held = false;
  };
  const std::string transfer = "kelvo: the transfer to COM3 failed: ";
  // The cases cover a missing file, a missing or busy port, a bad port name, no answer, an echoing
  // line, an older protocol, each transfer failure and damaged headers; inspect of a damaged file
  // prints nothing to standard error.
  for (const TCase& c :
       {TCase{plain, {"upgrade", "-q", "-p", "COM3", dir.File("none.fw")}, kelvo::esFile,
              "kelvo: Cannot open file " + dir.File("none.fw") + ": No such file or directory"},
        TCase{plain, {"fonts", "-q", "-p", "COM3", dir.File("none.bmp")}, kelvo::esFile,
              "kelvo: Cannot open file " + dir.File("none.bmp") + ": No such file or directory"},
        TCase{plain, {"upgrade", "-q", "-p", "COM9", fw}, kelvo::esPort,
              "kelvo: cannot open COM9: The system cannot find the file specified."},
        TCase{plain, {"upgrade", "-q", "-p", "COM3", fw}, kelvo::esPort, "kelvo: COM3 is busy: another program holds it", true},
        TCase{plain, {"upgrade", "-q", "-p", "LPT1", fw}, kelvo::esPort,
              "kelvo: LPT1 is no port name: COM and a number, such as COM3"},
        TCase{silent, {"upgrade", "-q", "-p", "COM3", fw}, kelvo::esNoAnswer,
              "kelvo: no boot loader answered on COM3 (is the device in its boot loader? is it the right port? a run cut off mid-page can leave a device deaf until it is powered off and on)"},
        TCase{echoing, {"fonts", "-q", "-p", "COM3", "-s", "115200", dir.File("s.bmp")}, kelvo::esPort,
              "kelvo: the line of COM3 echoes what is sent: an adapter without echo suppression, or a loopback plug "
              "(no device can answer on it)"},
        TCase{echoing, {"upgrade", "-q", "-p", "COM3", fw}, kelvo::esPort,
              "kelvo: the line of COM3 echoes what is sent: an adapter without echo suppression, or a loopback plug "
              "(no device can answer on it)"},
        // A line that echoes is no port that went away: nothing to wait for.
        TCase{echoing, {"upgrade", "-q", "--reconnect", "5", "-p", "COM3", fw}, kelvo::esPort,
              "kelvo: the line of COM3 echoes what is sent: an adapter without echo suppression, or a loopback plug "
              "(no device can answer on it)"},
        TCase{v2, {"upgrade", "-q", "-p", "COM3", fw}, kelvo::esIncompatible,
              "kelvo: " + fw + " is for protocol version 3, but the boot loader on COM3 reports 2"},
        TCase{refusing, {"upgrade", "-q", "-p", "COM3", fw}, kelvo::esTransfer, transfer + "Page number error."},
        TCase{mute, {"upgrade", "-q", "-p", "COM3", fw}, kelvo::esTransfer,
              transfer + "no reply to flash page 1 of 3 in 300 attempts"},
        TCase{nacks, {"upgrade", "-q", "-p", "COM3", fw}, kelvo::esTransfer,
              transfer + "flash page 1 of 3 refused 300 times (page checksum error)"},
        TCase{noisy, {"upgrade", "-q", "-p", "COM3", fw}, kelvo::esTransfer,
              transfer + "The line does not go quiet: another device may be talking, or the speed is wrong."},
        TCase{plain, {"upgrade", "-q", "-p", "COM3", badPage}, kelvo::esDamagedFirmware,
              "kelvo: " + badPage + ": the flash section has a page size of 0 (1 to 65536 expected), nothing was sent."},
        TCase{plain, {"upgrade", "-q", "-p", "COM3", badCrc}, kelvo::esDamagedFirmware,
              "kelvo: " + badCrc + ": the file is damaged, nothing was sent."},
        TCase{plain, {"inspect", badCrc}, kelvo::esDamagedFirmware, ""}}) {
    TRun run(c.Options);
    // For Held, every port opened reports that another program holds it.
    if (c.Held) {
      run.Context.MakeSerial = [&run] {
        auto serial = std::make_unique<sim::TVirtualSerialDevice>(run.Line.Device, run.Line.Clock);
        serial->HeldElsewhere = true;
        return serial;
      };
    }
    EXPECT_EQ(run(c.Args), c.Status) << c.Line;
    // inspect prints its report on standard output, so only the other commands must leave it
    // empty.
    if (c.Args[0] != "inspect") {
      EXPECT_EQ(run.Out.str(), "") << c.Line;
    }
    // Standard error is exactly the expected line and a newline, or empty.
    EXPECT_EQ(run.Err.str(), c.Line.empty() ? std::string() : c.Line + "\n");
  }
}

TEST(Cli, PackThenInspectRoundTripsSectionsAndPageSizes) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("flash.bin"), std::string(1000, '\x5A'));
  test::WriteFileBytes(dir.File("rbf.bin"), std::string(13, '\x01'));
  TRun pack;
  // --device-id 0x0A is read as hex, so inspect shows 10 (0A).
  ASSERT_EQ(pack({"pack", "-o", dir.File("out.fw"), "--device-id", "0x0A", "--flash-page-size", "256",
                  "--eeprom-page-size", "32", "--flash-rbf-page-size", "264", "--flash", dir.File("flash.bin"),
                  "--flash-rbf", dir.File("rbf.bin")}),
            kelvo::esOk)
      << pack.Err.str();
  TRun inspect;
  EXPECT_EQ(inspect({"inspect", dir.File("out.fw")}), kelvo::esOk);
  const std::string packed = test::ReadFileBytes(dir.File("out.fw"));
  const std::string sha256 =
      crypto::Sha256Text(reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
  // 1000 flash bytes at 256 per page take 4 pages; the 13 flash_rbf bytes are shown as 16 bytes in
  // 1 page of 264. The first four lines and the later ones describe the same header in two forms;
  // the SHA-256 is of the whole packed file.
  EXPECT_EQ(Lines(inspect.Out.str()),
            (TLines{"DeviceID: 10 (0A).", "Flash page size: 256.", "EEPROM page size: 32.", "FlashRbf page size: 264.",
                    "Device ID: 10", "Page sizes: flash 256, EEPROM 32, flash_rbf 264", "Flash: 1000 bytes, 4 pages of 256",
                    "EEPROM: none", "Flash_rbf: 16 bytes, 1 pages of 264", "CRC-32: verified", "SHA-256: " + sha256,
                    "Signature: none", "Verdict: fit to send"}));
}

// The verdict of an upgrade, before anything is sent: inspect says it and
// exits 8, pack refuses to write such a file, upgrade sends nothing.
TEST(Cli, HeadersTheDeviceCannotTakeAreCaughtByInspectPackAndUpgrade) {
  struct TCase {
    const char* Option;  // the page size given wrong
    const char* Value;
    const char* Fault;
  };
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("data.bin"), std::string(300, '\x11'));
  test::WriteFileBytes(dir.File("big.bin"), std::string(70000, '\x22'));
  // Page sizes 0 and 65537 fall outside 1 to 65536. 0xFFFFFFFF passes the number parser as
  // 4294967295 and is then refused as a page size. A page size of 1 on 70000 bytes needs 70000
  // pages, past page number 65535.
  for (const TCase& c : {TCase{"--flash-page-size", "0", "the flash section has a page size of 0 (1 to 65536 expected)"},
                         TCase{"--eeprom-page-size", "0xFFFFFFFF",
                               "the EEPROM section has a page size of 4294967295 (1 to 65536 expected)"},
                         TCase{"--flash-rbf-page-size", "65537",
                               "the flash_rbf section has a page size of 65537 (1 to 65536 expected)"},
                         TCase{"--flash-page-size", "1", "the flash section needs 70000 pages, past page number 65535"}}) {
    std::map<std::string, std::string> sizes = {
        {"--flash-page-size", "264"}, {"--eeprom-page-size", "32"}, {"--flash-rbf-page-size", "264"}};
    // Only the size under test is changed; the other two keep working values.
    sizes[c.Option] = c.Value;
    const bool big = std::string(c.Value) == "1";
    std::vector<std::string> args = {"pack", "-o", dir.File("out.fw"), "--device-id", "3", "--flash",
                                     dir.File(big ? "big.bin" : "data.bin"), "--eeprom", dir.File("data.bin"),
                                     "--flash-rbf", dir.File("data.bin")};
    // The map keeps its keys sorted, which sets the order of the page size options; the command
    // does not depend on that order.
    for (const auto& [option, value] : sizes) args.insert(args.end(), {option, value});
    TRun pack;
    EXPECT_EQ(pack(args), kelvo::esUsage) << c.Fault;
    EXPECT_EQ(Lines(pack.Err.str())[0], std::string("kelvo: ") + c.Fault + "; no device could take the file");
    // A refused pack leaves no output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.fw")));

    // The same file made by hand reaches inspect and upgrade.
    const TFwHeader header{3, static_cast<uint32_t>(std::stoul(sizes["--flash-page-size"], nullptr, 0)),
                           static_cast<uint32_t>(std::stoul(sizes["--eeprom-page-size"], nullptr, 0)),
                           static_cast<uint32_t>(std::stoul(sizes["--flash-rbf-page-size"], nullptr, 0))};
    const std::vector<uint8_t> data(300, 0x11);
    const std::string fw =
        WriteFw(dir, WriteFirmwareFile(header, big ? std::vector<uint8_t>(70000, 0x22) : data, data, data), "hand.fw");
    TRun inspect;
    // The hand-made file reaches inspect, which ends with esDamagedFirmware and names the same
    // fault in its verdict.
    EXPECT_EQ(inspect({"inspect", fw}), kelvo::esDamagedFirmware) << c.Fault;
    EXPECT_EQ(Lines(inspect.Out.str()).back(), std::string("Verdict: ") + c.Fault + ", an upgrade would send nothing");
    TRun upgrade;
    EXPECT_EQ(upgrade({"upgrade", "--port", "COM3", fw}), kelvo::esDamagedFirmware) << c.Fault;
    EXPECT_EQ(Lines(upgrade.Out.str()).back(), std::string("Firmware error: ") + c.Fault + ", nothing was sent.");
    // The upgrade refuses the file before any frame goes out.
    EXPECT_TRUE(upgrade.Line.Device.Records().empty()) << "no frame reaches the device";
  }
}

TEST(Cli, FontTableEqualsTheConversion) {
  test::TTempDir dir;
  TFontSheet sheet(171, 255);
  // One changed pixel keeps the sheet from being uniform, so a table that ignores the pixels would
  // not match.
  sheet.SetGlyphPixel(5, 3, 4, 0);
  const std::vector<uint8_t> bytes = sheet.Bytes();
  test::WriteFileBytes(dir.File("sheet.bmp"), std::string(bytes.begin(), bytes.end()));
  TRun run;
  EXPECT_EQ(run({"font-table", dir.File("sheet.bmp"), "-o", dir.File("table.bin")}), kelvo::esOk);
  TByteBuffer content(bytes), table;
  // The same conversion run in-process gives the bytes the command must have written.
  ConvertFontSheet(content, table);
  EXPECT_EQ(test::ReadFileBytes(dir.File("table.bin")), std::string(table.Contents().begin(), table.Contents().end()));
  // Sheets that are none say what is wrong with them.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  // A 2-byte sheet, an empty one and a short PNG fail as stream read errors; a PNG as long as a
  // full sheet fails as "Not a font sheet"; a GIF is named as no BMP picture. Each ends with
  // esFile.
  for (const auto& [content, said] : std::vector<std::pair<std::string, std::string>>{
           {"BM", "Stream read error: the font sheet is 2 bytes; a sheet of 172 x 425 pixels is 74178 bytes"},
           {"", "Stream read error: the font sheet is empty"},
           {png + std::string(100, 0), "Stream read error: the font sheet is a PNG picture; an 8-bit BMP picture is expected"},
           {png + std::string(80000, 0), "Not a font sheet: a PNG picture; an 8-bit BMP picture is expected"},
           {"GIF89a", "Stream read error: the font sheet is no BMP picture (6 bytes)"}}) {
    TRun bad;
    test::WriteFileBytes(dir.File("bad.bmp"), content);
    EXPECT_EQ(bad({"font-table", dir.File("bad.bmp"), "-o", dir.File("t2.bin")}), kelvo::esFile);
    EXPECT_EQ(bad.Err.str(), "kelvo: " + said + "\n");
  }
}

TEST(Cli, ManualTextCannotBeTakenForRoffRequests) {
  const struct {
    const char* Text;
    const char* Roff;
  } cases[] = {
      {"--port PORT", "\\-\\-port PORT"},
      {".fw files", "\\&.fw files"},                // a leading dot would be a request
      {"'quoted'", "\\&'quoted'"},                  // so would a leading quote
      {"C:\\Program Files", "C:\\eProgram Files"},  // a backslash is roff's escape
  };
  // Hyphens become \-, a leading dot or quote gets \& so roff does not take the line as a request,
  // and a backslash becomes \e.
  for (const auto& c : cases) EXPECT_EQ(args::RoffText(c.Text), c.Roff) << c.Text;
  // ManPage fills in @VERSION@ and @EXIT_STATUS@ in the page text it is given.
  const std::string page = cli::ManPage(".TH KELVO 1 \"\" \"kelvo @VERSION@\"\n@EXIT_STATUS@\n");
  EXPECT_EQ(page.rfind(".TH KELVO 1 \"\" \"kelvo " KELVO_VERSION "\"\n", 0), 0u);
  EXPECT_NE(page.find(".TP\n.B 128+N\n"), std::string::npos);
  // No @ left means every placeholder was replaced.
  EXPECT_EQ(page.find('@'), std::string::npos);
}

// Help is made from the same tables as the parser: every option a command
// takes is in its help, with the exit statuses of the two operations.
TEST(Options, HelpNamesEveryOptionAndTheExitStatuses) {
  // Every command's table: each option must appear in its help and must parse when given alone,
  // with "1" as the value when it takes one.
  for (const cli::TCommand& entry : cli::Commands()) {
    const args::TCommandTable& command = entry.Table;
    const std::string help = cli::CommandHelp(command);
    for (const args::TOption* option : command.Options) {
      EXPECT_NE(help.find(option->Long), std::string::npos) << command.Name << " " << option->Long;
      std::vector<std::string> words = {command.Name, option->Long};
      if (option->Value) words.push_back("1");
      EXPECT_NO_THROW(args::Parse(words, command)) << command.Name << " " << option->Long;
    }
    // Only commands whose Runs is true list exit statuses in their help.
    EXPECT_EQ(help.find("exit status:") != std::string::npos, command.Runs) << command.Name;
  }
  const std::string upgrade = cli::CommandHelp(cli::FindCommand("upgrade")->Table);
  for (const char* text : {"--log-dir DIR", "--results TARGET", "--lot NAME", "--station", "9 stopped", "10 a record, log or trace"})
    EXPECT_NE(upgrade.find(text), std::string::npos) << text;
}

// Numbers are decimal unless written in hex, in every option that takes one.
TEST(Options, NumbersAreDecimalUnlessWrittenInHex) {
  test::TTempDir dir;
  TRun run;
  // "010" and "0264" stay decimal (10 and 264, not octal 8 and 180), and "0x108" is hex for 264.
  EXPECT_EQ(run({"pack", "-o", dir.File("p.fw"), "--device-id", "010", "--flash-page-size", "0264",
                 "--eeprom-page-size", "32", "--flash-rbf-page-size", "0x108"}),
            kelvo::esOk)
      << run.Err.str();
  TRun inspect;
  EXPECT_EQ(inspect({"inspect", dir.File("p.fw")}), kelvo::esOk);
  // inspect shows the values as decimal, so both spellings of 264 read back as 264.
  EXPECT_NE(inspect.Out.str().find("Device ID: 10\nPage sizes: flash 264, EEPROM 32, flash_rbf 264"), std::string::npos)
      << inspect.Out.str();
}

}  // namespace
}  // namespace kelvo
