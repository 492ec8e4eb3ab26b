// The kelvo command as a real process, stopped by the shell's signals in the
// middle of an upgrade, and with its standard output closed early.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "line/Line.h"
#include "records/ResultsFile.h"
#include "firmware/FirmwareWriter.h"
#include "serial/COMSocket.h"
#include "sim/posix/PtySimulator.h"
#include "support/TempDir.h"

namespace kelvo {
namespace {

using TBytes = std::vector<uint8_t>;

// A running kelvo with its standard output on a pipe.
class TKelvo {
 public:
  // fileSizeLimit: the most a file the process writes may hold (0: no
  // limit), as a full disk would allow; withErrors: standard error on the
  // same pipe as the output.
  // inChild: what the child does to itself before kelvo starts (as a shell
  // or nohup would: a descriptor closed, a signal ignored).
  explicit TKelvo(const std::vector<std::string>& args, rlim_t fileSizeLimit = 0, bool withErrors = false,
                  void (*inChild)() = nullptr) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    Pid = fork();
    if (Pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(withErrors ? 1 : null, 2);
      if (fileSizeLimit) {
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      }
      if (inChild) inChild();
      std::vector<char*> argv{const_cast<char*>(KELVO_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KELVO_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    Out = out[0];
  }
  ~TKelvo() {
    if (Pid > 0 && !Reaped) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
    if (Out >= 0) close(Out);
  }
  // Reads the output until it holds text or the time is up.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Text.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) Pump(50);
    return Text.find(text) != std::string::npos;
  }
  void CloseOutput() {
    close(Out);
    Out = -1;
  }
  // The exit status, or -1 when the process does not end in time.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(Pid, &status, WNOHANG) == Pid) {
        Reaped = true;
        while (Out >= 0 && Pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Out >= 0) Pump(20);
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = Text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(Text.substr(start, end - start));
    return lines;
  }
  pid_t Pid = -1;
  std::string Text;

 private:
  bool Pump(int ms) {
    pollfd p{Out, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(Out, buffer, sizeof buffer);
    if (n <= 0) return false;
    Text.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int Out = -1;
  bool Reaped = false;
};

// A device at the line's own rate and a file that takes it seconds to take.
struct TBench {
  TBench() : Device(Options()), Pty(Device) {
    Flash.resize(264 * 150);
    for (size_t i = 0; i < Flash.size(); ++i) Flash[i] = static_cast<uint8_t>(i * 7);
    const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, Flash, {}, {});
    test::WriteFileBytes(Dir.File("fw.fw"), std::string(file.begin(), file.end()));
    Pty.Start();
  }
  ~TBench() { Pty.Stop(); }
  static sim::TDeviceOptions Options() {
    sim::TDeviceOptions options;
    options.LineRate = true;
    return options;
  }
  test::TTempDir Dir;
  TBytes Flash;
  sim::TBootLoaderDevice Device;
  sim::TPtySimulator Pty;
};

TEST(KelvoSignals, AStopSignalEndsTheRunThroughItsClosingStepsAndFreesThePort) {
  struct TCase {
    int Signal;
    bool Json;
  };
  for (const TCase& c : {TCase{SIGINT, false}, TCase{SIGTERM, true}, TCase{SIGHUP, false}}) {
    TBench bench;
    std::vector<std::string> args = {"upgrade", "--port", bench.Pty.Path(), bench.Dir.File("fw.fw")};
    if (c.Json) args.insert(args.begin() + 1, "--json");
    TKelvo kelvo(args);
    ASSERT_TRUE(kelvo.WaitFor("Flash sending...", std::chrono::seconds(10))) << kelvo.Text;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(kelvo.Pid, c.Signal);
    EXPECT_EQ(kelvo.Wait(std::chrono::seconds(10)), 128 + c.Signal) << c.Signal;
    // It stopped where it was, not at the end: the device has far fewer pages
    // than the file, and the log says where.
    EXPECT_LT(bench.Pty.Snapshot().Records().size(), 150u) << c.Signal;
    EXPECT_NE(kelvo.Text.find("Stopped at flash page "), std::string::npos) << kelvo.Text;
    const std::vector<std::string> lines = kelvo.Lines();
    ASSERT_GE(lines.size(), 3u) << kelvo.Text;
    if (c.Json) {
      EXPECT_EQ(lines[lines.size() - 3].rfind("{\"event\":\"log\",\"line\":\"Stopped by the user.\",\"seq\":", 0), 0u);
      EXPECT_EQ(lines[lines.size() - 2].rfind("{\"event\":\"log\",\"line\":\"Port disconnected.\",\"seq\":", 0), 0u);
      EXPECT_EQ(lines.back().rfind("{\"event\":\"result\",\"status\":\"stopped\",\"exit\":" + std::to_string(128 + c.Signal) + ",", 0),
                0u)
          << lines.back();
    } else {
      EXPECT_EQ(lines[lines.size() - 2], "Stopped by the user.");
      EXPECT_EQ(lines.back(), "Port disconnected.");
    }
    EXPECT_FALSE(bench.Pty.Snapshot().Restarted());
    // The port is given back: the next run can have it at once.
    TCOMSocket next;
    EXPECT_TRUE(next.Connect(bench.Pty.Path(), 115200)) << c.Signal;
  }
}

// nohup's SIGHUP, and a background job's SIGINT, stay ignored: the run goes on
// to its end.
TEST(KelvoSignals, ASignalIgnoredAtStartStaysIgnored) {
  TBench bench;
  TKelvo kelvo({"upgrade", "--port", bench.Pty.Path(), bench.Dir.File("fw.fw")}, 0, false,
               [] { signal(SIGHUP, SIG_IGN); });
  ASSERT_TRUE(kelvo.WaitFor("Flash sending...", std::chrono::seconds(10))) << kelvo.Text;
  kill(kelvo.Pid, SIGHUP);
  EXPECT_EQ(kelvo.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(bench.Pty.Snapshot().WrittenMemory(sim::mFlash), bench.Flash);
  EXPECT_TRUE(bench.Pty.Snapshot().Restarted());
}

// Standard output on a full disk: the log is lost, and that is said and is
// the exit status (the run itself completed), also for JSON events.
TEST(KelvoProcess, ALogThatCannotBeWrittenIsTheRecordsStatus) {
  for (const bool json : {false, true}) {
    TBench bench;
    std::vector<std::string> args{"upgrade", "--port", bench.Pty.Path(), bench.Dir.File("fw.fw")};
    if (json) args.insert(args.begin() + 1, "--json");
    TKelvo kelvo(args, 0, true, [] {
      const int full = open("/dev/full", O_WRONLY);
      dup2(full, 1);
      close(full);
    });
    EXPECT_EQ(kelvo.Wait(std::chrono::seconds(30)), kelvo::esRecords) << kelvo.Text;
    EXPECT_NE(kelvo.Text.find("kelvo: cannot write the log to standard output: No space left on device"),
              std::string::npos)
        << kelvo.Text;
    EXPECT_TRUE(bench.Pty.Snapshot().Restarted()) << "the run itself went to its end";
  }
}

// A named pipe given as the file is no file: refused at once, never opened
// for reading (which blocks until somebody writes).
TEST(KelvoProcess, ANamedPipeIsNoFileToSend) {
  TBench bench;
  const std::string fifo = bench.Dir.File("fifo.fw");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TKelvo kelvo({"upgrade", "--port", bench.Pty.Path(), fifo}, 0, true);
  EXPECT_EQ(kelvo.Wait(std::chrono::seconds(10)), kelvo::esFile) << kelvo.Text;
  EXPECT_NE(kelvo.Text.find("kelvo: Cannot open file " + fifo + ": it is not a regular file"), std::string::npos)
      << kelvo.Text;
  EXPECT_TRUE(bench.Pty.Snapshot().Records().empty()) << "nothing sent";
}

// Started with standard output and error closed, the log never lands in the
// first file opened: the results file holds its header and its record only.
TEST(KelvoProcess, ClosedStandardStreamsTakeNoRecordsPlace) {
  TBench bench;
  const std::string results = bench.Dir.File("r.csv");
  TKelvo kelvo({"upgrade", "--results", results, "--port", bench.Pty.Path(), bench.Dir.File("fw.fw")}, 0, false, [] {
    close(1);
    close(2);
  });
  EXPECT_EQ(kelvo.Wait(std::chrono::seconds(30)), 0);
  const std::vector<std::string> lines = test::SplitLines(test::ReadFileBytes(results));
  ASSERT_EQ(lines.size(), 2u) << test::ReadFileBytes(results);
  EXPECT_EQ(lines[0].rfind("time,port,operation", 0), 0u);
  EXPECT_NE(lines[1].find(",completed,0,"), std::string::npos) << lines[1];
}

// `kelvo upgrade ... | head -1`: the reader goes away after one line, and the
// transfer goes on to its end all the same.
TEST(KelvoSignals, AClosedStandardOutputNeverStopsATransferHalfway) {
  TBench bench;
  TKelvo kelvo({"upgrade", "--port", bench.Pty.Path(), bench.Dir.File("fw.fw")});
  ASSERT_TRUE(kelvo.WaitFor("\n", std::chrono::seconds(10)));
  kelvo.CloseOutput();
  EXPECT_EQ(kelvo.Wait(std::chrono::seconds(30)), 0);
  TBytes expected = bench.Flash;
  EXPECT_EQ(bench.Pty.Snapshot().WrittenMemory(sim::mFlash), expected);
  EXPECT_TRUE(bench.Pty.Snapshot().Restarted());
}

// Through a pipe each event arrives as it happens, not in bursts at the end.
TEST(KelvoJson, EventsArriveWhileTheTransferRuns) {
  TBench bench;
  const std::string trace = bench.Dir.File("trace.txt");
  TKelvo kelvo({"upgrade", "--json", "-p", bench.Pty.Path(), "--trace", trace, bench.Dir.File("fw.fw")});
  ASSERT_TRUE(kelvo.WaitFor("\"event\":\"progress\"", std::chrono::seconds(10))) << kelvo.Text;
  EXPECT_EQ(waitpid(kelvo.Pid, nullptr, WNOHANG), 0) << "the transfer is still running";
  EXPECT_LT(bench.Pty.Snapshot().Records().size(), 150u) << "not all pages have gone yet";
  EXPECT_NE(test::ReadFileBytes(trace).find("  TX   115200  FF 40 00 00"), std::string::npos)
      << "the trace is written as it happens";
  EXPECT_EQ(kelvo.Wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(kelvo.Lines().back().find("\"event\":\"result\""), std::string::npos);
  // Every page's frame and every acknowledgement, as the device saw them.
  const std::string text = test::ReadFileBytes(trace);
  size_t frames = 0, acks = 0;
  for (size_t at = 0; (at = text.find("  TX   115200  FF 40 ", at)) != std::string::npos; ++at) ++frames;
  for (size_t at = 0; (at = text.find("  RX   115200  FF 41 00 00 00 00 41", at)) != std::string::npos; ++at) ++acks;
  EXPECT_EQ(frames, 150u);
  EXPECT_EQ(acks, 150u);
}

// The real serial backend's reasons, on standard error, with --quiet.
TEST(KelvoDiagnostics, PortFailuresNameThePortAndTheCause) {
  TBench bench;
  const std::string fw = bench.Dir.File("fw.fw");
  TCOMSocket holder;
  ASSERT_TRUE(holder.Connect(bench.Pty.Path(), 9600));
  struct TCase {
    std::string Port, Line;
  };
  for (const TCase& c : {TCase{"/dev/ttyUSB-none", "kelvo: cannot open /dev/ttyUSB-none: No such file or directory"},
                         TCase{bench.Pty.Path(), "kelvo: " + bench.Pty.Path() + " is busy: another program holds it"},
                         TCase{fw, "kelvo: " + fw + " is not a serial port"}}) {
    std::ostringstream out, err;
    cli::TCliContext context(out, err);
    EXPECT_EQ(cli::RunKelvo({"upgrade", "-q", "-p", c.Port, fw}, context), kelvo::esPort) << c.Port;
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.Line + "\n");
  }
  holder.Close();
  // A port named relative to the current folder is found there.
  std::filesystem::create_symlink(bench.Pty.Path(), bench.Dir.File("device"));
  const test::TWorkingFolder working(bench.Dir.Path());
  std::ostringstream out, err;
  cli::TCliContext context(out, err);
  const int status = cli::RunKelvo({"upgrade", "-p", "device", fw}, context);
  EXPECT_EQ(status, kelvo::esOk) << err.str();
  EXPECT_NE(out.str().find("Port: " + bench.Dir.File("device")), std::string::npos);
}

// A results file or a log that the disk stops taking in the middle of a
// run: the device's own result is still reported, the record is not left
// half written (the next one would be glued onto it), standard error says
// what could not be written, and the exit status is its own.
TEST(KelvoRecords, WhatTheDiskDoesNotTakeIsNotHalfWrittenAndIsSaid) {
  TBench bench;
  const std::string results = bench.Dir.File("line.csv"), logs = bench.Dir.File("logs");
  std::filesystem::create_directory(logs);
  const std::string before = std::string(TResultsFile::Header) + "\n" + std::string(360, '#') + "\n";
  test::WriteFileBytes(results, before);
  TKelvo kelvo({"upgrade", "-p", bench.Pty.Path(), "--results", results, "--log-dir", logs, bench.Dir.File("fw.fw")},
               512, true);
  EXPECT_EQ(kelvo.Wait(std::chrono::seconds(60)), kelvo::esRecords) << kelvo.Text;
  EXPECT_NE(kelvo.Text.find("Upgrade completed."), std::string::npos) << "the device's own result";
  EXPECT_NE(kelvo.Text.find("kelvo: cannot write the results file " + results + ": File too large"), std::string::npos)
      << kelvo.Text;
  EXPECT_NE(kelvo.Text.find("kelvo: cannot write the log of " + bench.Pty.Path()), std::string::npos) << kelvo.Text;
  EXPECT_EQ(test::ReadFileBytes(results), before) << "no half record";
}

// A results file on a disk that takes nothing, and a station's port that is
// no serial line, end the command before any device is touched.
TEST(KelvoRecords, RefusedBeforeAnyDeviceIsTouched) {
  TBench bench;
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Line;
  };
  for (const TCase& c : {TCase{{"upgrade", "-p", bench.Pty.Path(), "--results", "/dev/full", bench.Dir.File("fw.fw")},
                               kelvo::esFile, "kelvo: Cannot create file /dev/full: No space left on device"},
                         TCase{{"upgrade", "--station", "-p", "/etc/hostname", bench.Dir.File("fw.fw")}, kelvo::esPort,
                               "kelvo: /etc/hostname is not a serial port"}}) {
    TKelvo kelvo(c.Args, 0, true);
    EXPECT_EQ(kelvo.Wait(std::chrono::seconds(20)), c.Status) << c.Line;
    EXPECT_EQ(kelvo.Text, c.Line + "\n");
  }
  bench.Pty.Stop();  // the device is read once its thread has ended
  EXPECT_TRUE(bench.Device.Records().empty()) << "no device touched";
}

// A database server's password written in the target is in no output, no
// event, no message, not in the spool, and not in what ps shows of the
// process while it runs. The server is not there: the record is spooled.
TEST(KelvoRecords, APasswordInTheTargetIsNeverShown) {
  TBench bench;
  const std::string secret = "hidden-secret-99";
  const std::string target = "odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=line;Uid=st;PWD=" + secret;
  const std::string spool = bench.Dir.File("spool.db");
  TKelvo kelvo({"upgrade", "--json", "-p", bench.Pty.Path(), "--results", target, "--spool", spool,
                bench.Dir.File("fw.fw")},
               0, true);
  ASSERT_TRUE(kelvo.WaitFor("\"event\":\"progress\"", std::chrono::seconds(20))) << kelvo.Text;
  const std::string cmdline = test::ReadFileBytes("/proc/" + std::to_string(kelvo.Pid) + "/cmdline");
  EXPECT_NE(cmdline.find("odbc:Driver="), std::string::npos) << "the target is still there";
  EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
  EXPECT_EQ(kelvo.Wait(std::chrono::seconds(60)), kelvo::esOk) << kelvo.Text;
  EXPECT_NE(kelvo.Text.find("they are kept in " + spool), std::string::npos) << kelvo.Text;
  EXPECT_NE(kelvo.Text.find("PWD=***"), std::string::npos) << kelvo.Text;
  EXPECT_EQ(kelvo.Text.find(secret), std::string::npos) << kelvo.Text;
  EXPECT_EQ(test::ReadFileBytes(spool).find(secret), std::string::npos) << "the spool keeps no password";
}

}  // namespace
}  // namespace kelvo
