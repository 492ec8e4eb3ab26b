/*
 * Forwards every call of a serial device to the inner one and writes what passed through to a
 * shared trace file: opens, closes, speeds and purges as notes, bytes read and written as hex
 * lines. TTraceFile stamps each line with the milliseconds since it was made, and Write holds the
 * mutex, so lines from several devices sharing it do not interleave. The speed shown comes from
 * the last GetState or SetState that succeeded; lines before either show 0.
 */
#include "serial/Trace.h"

#include <cerrno>
#include <cstring>

#include "base/SystemError.h"
#include "base/Text.h"

namespace kelvo {

// When fopen fails, File stays null and Line and Note return at once, so a trace that could not be
// created writes nothing and fails nothing; the heading is written only to a file that opened.
TTraceFile::TTraceFile(const std::string& path) : File(std::fopen(path.c_str(), "w")) {
  if (File) Note("", "trace of kelvo: ms since the start, TX written / RX read, line speed, bytes in hex");
}

TTraceFile::~TTraceFile() = default;

double TTraceFile::Ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
}

void TTraceFile::Line(const std::string& port, const char* what, uint32_t baud, const void* bytes, uint32_t count) {
  if (!File) return;
  // One call a line: the C library keeps the lines of several ports whole.
  std::string line = Shared ? port + "  " : std::string();
  char head[64];
  // The speed is padded to seven columns, so 9600 and 115200 line up; the hex buffer holds a
  // space, two digits and the terminator.
  std::snprintf(head, sizeof head, "%s  %7u ", what, baud);
  line += head;
  const auto* b = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < count; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", b[i]);
    line += hex;
  }
  Write(Format("%10.3f ms  %s\n", Ms(), line.c_str()));
}

void TTraceFile::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(Lock);
  // One write a line, flushed: a line the disk does not take is a failure
  // the command reports, not a trace that silently stops.
  if (std::fwrite(line.data(), 1, line.size(), File.get()) != line.size() || std::fflush(File.get()) != 0) {
    // Only the first failure's text is kept, so Failure reports the cause rather than its echoes;
    // clearerr lets the next line try again.
    if (FailedWith.empty()) FailedWith = ErrnoText(errno);
    std::clearerr(File.get());
  }
}

void TTraceFile::Note(const std::string& port, const std::string& text) {
  if (!File) return;
  Write(Format("%10.3f ms  %s%s\n", Ms(), Shared && !port.empty() ? (port + "  ").c_str() : "", text.c_str()));
}
bool TTracingSerialDevice::Open(const std::string& devicePath) {
  const bool ok = Inner->Open(devicePath);
  // The path is kept even after a failed open, so the note names the device that refused.
  Path = devicePath;
  Trace->Note(Path, (ok ? "open " : "cannot open ") + devicePath + (ok ? "" : ": " + Inner->LastError().Text));
  return ok;
}

bool TTracingSerialDevice::Close() {
  const bool ok = Inner->Close();
  if (ok) Trace->Note(Path, "close");
  return ok;
}

bool TTracingSerialDevice::GetState(TLineSettings& state) {
  const bool ok = Inner->GetState(state);
  // Reading the settings also sets the speed, so traced lines carry it on a line this program
  // never set.
  if (ok) Baud = state.BaudRate;
  return ok;
}

bool TTracingSerialDevice::SetState(const TLineSettings& state) {
  const bool ok = Inner->SetState(state);
  Trace->Note(Path, (ok ? "speed " : "speed refused ") + std::to_string(state.BaudRate));
  if (ok) Baud = state.BaudRate;
  return ok;
}

bool TTracingSerialDevice::ReadFile(void* buffer, uint32_t count, uint32_t& read) {
  const bool ok = Inner->ReadFile(buffer, count, read);
  if (ok && read > 0) Trace->Line(Path, "RX", Baud, buffer, read);
  return ok;
}

bool TTracingSerialDevice::WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) {
  const bool ok = Inner->WriteFile(buffer, count, written, stop);
  // The bytes that went out are traced even when the inner write failed; a short write adds a note
  // saying how many of how many.
  Trace->Line(Path, "TX", Baud, buffer, written);
  if (written < count) Trace->Note(Path, "only " + std::to_string(written) + " of " + std::to_string(count) + " bytes went out");
  return ok;
}

bool TTracingSerialDevice::PurgeInput() {
  uint32_t waiting = 0;
  // The count is taken before the purge, which would empty it; a failed query only drops the note,
  // and the purge still happens.
  if (Inner->QueryStatus(waiting) && waiting > 0) Trace->Note(Path, "purge: " + std::to_string(waiting) + " bytes dropped");
  return Inner->PurgeInput();
}

}  // namespace kelvo
