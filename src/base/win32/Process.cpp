/*
 * Runs a program with its standard input from NUL and its standard output captured through a pipe,
 * under a time limit and a stop request, and tells whether a process id is alive. RunProgram joins
 * the quoted UTF-16 arguments into one command line, starts the child with inherited handles,
 * closes its own copy of the pipe's write end and polls the read end through ReadOutput. A child
 * that is cut off is terminated; either way it is waited for before its exit code is read.
 */
#include "base/Process.h"

#include <windows.h>

#include <algorithm>

#include "base/NativeText.h"
#include "base/win32/Handle.h"

namespace kelvo {

namespace {

constexpr DWORD SliceMs = 20;

// One argument as the C runtime's command-line parser splits it again:
// quoted when it has a space, a tab or a quote, backslashes before a quote
// doubled.
std::u16string Quoted(const std::u16string& arg) {
  // An empty argument still gets quotes, so it stays one argument as "".
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) return arg;
  std::u16string quoted = u"\"";
  size_t slashes = 0;
  for (const char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are doubled only before a quote: two backslashes followed by a quote become five
    // backslashes and then the quote, while before any other character they pass unchanged.
    quoted.append(c == u'"' ? slashes * 2 + 1 : slashes, u'\\');
    slashes = 0;
    quoted += c;
  }
  // Trailing backslashes are doubled so that the closing quote is not escaped: one trailing
  // backslash becomes two.
  quoted.append(slashes * 2, u'\\');
  return quoted + u"\"";
}

// What the child prints, taken while it runs, until it ends, the time is up
// or the stop request; false when it was cut off.
bool ReadOutput(HANDLE pipe, HANDLE process, uint32_t timeoutMs, const TStopRequest* stop, TProgramRun& run) {
  const ULONGLONG start = GetTickCount64();
  char chunk[4096];
  for (;;) {
    DWORD ready = 0;
    // Peeking first keeps ReadFile from blocking, so the time limit and the stop request are
    // checked between polls.
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &ready, nullptr) && ready > 0) {
      DWORD got = 0;
      if (!ReadFile(pipe, chunk, std::min<DWORD>(ready, sizeof chunk), &got, nullptr) || got == 0) return true;
      run.Output.append(chunk, std::min<size_t>(got, MaxProgramOutput - run.Output.size()));
      continue;
    }
    // Ended, and all it wrote read; or its output closed.
    if (ready == 0 && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
    if (StopRequested(stop)) return !(run.Stopped = true);
    if (GetTickCount64() - start >= timeoutMs) return !(run.TimedOut = true);
    Sleep(SliceMs);
  }
}

}  // namespace

TProgramRun RunProgram(const std::vector<std::string>& argv, uint32_t timeoutMs, const TStopRequest* stop) {
  TProgramRun run;
  if (argv.empty()) {
    run.Reason = "no program is named";
    return run;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    run.Reason = Win32ErrorText(GetLastError());
    return run;
  }
  const THandle reading(readEnd);
  THandle writing(writeEnd);
  // The read end stays in this process only; the child gets just the write end and NUL.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  THandle nothing(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr));
  std::u16string line;
  for (const std::string& arg : argv) line += (line.empty() ? u"" : u" ") + Quoted(NativeToUtf16(arg));
  std::wstring command(line.begin(), line.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing.Get();
  startup.hStdOutput = writing.Get();
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    run.Reason = Win32ErrorText(GetLastError());
    return run;
  }
  const THandle child(process.hProcess), thread(process.hThread);
  // Once this copy of the write end is closed, the child is the only writer left.
  writing.Close();
  run.Started = true;
  if (!ReadOutput(reading.Get(), child.Get(), timeoutMs, stop, run)) TerminateProcess(child.Get(), 1);
  WaitForSingleObject(child.Get(), INFINITE);
  DWORD code = 0;
  // A run that was cut off keeps no exit code.
  if (!run.TimedOut && !run.Stopped && GetExitCodeProcess(child.Get(), &code)) run.ExitCode = static_cast<int>(code);
  return run;
}

uint64_t ThisProcessId() { return GetCurrentProcessId(); }

bool ProcessRuns(uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFu) return false;
  const THandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // Access denied means the process exists but cannot be opened, so it counts as running.
  if (!process.IsOpen()) return GetLastError() == ERROR_ACCESS_DENIED;
  // With a zero wait, WAIT_TIMEOUT means the process handle is not yet signalled, so the process
  // is still running.
  return WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT;
}

}  // namespace kelvo
