#include "serial/Trace.h"

namespace kelvo {

TTraceFile::TTraceFile(const std::string& path) : File(std::fopen(path.c_str(), "w")) {
  if (File) Note("trace of kelvo: ms since the start, TX written / RX read, line speed, bytes in hex");
}

TTraceFile::~TTraceFile() {
  if (File) std::fclose(File);
}

double TTraceFile::Ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
}

void TTraceFile::Line(const char* what, uint32_t baud, const void* bytes, uint32_t count) {
  if (!File) return;
  std::fprintf(File, "%10.3f ms  %s  %7u ", Ms(), what, baud);
  const auto* b = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < count; ++i) std::fprintf(File, " %02X", b[i]);
  std::fputc('\n', File);
  std::fflush(File);
}

void TTraceFile::Note(const std::string& text) {
  if (!File) return;
  std::fprintf(File, "%10.3f ms  %s\n", Ms(), text.c_str());
  std::fflush(File);
}

bool TTracingSerialDevice::Open(const std::string& devicePath) {
  const bool ok = Inner->Open(devicePath);
  Trace->Note((ok ? "open " : "cannot open ") + devicePath + (ok ? "" : ": " + Inner->LastError().Text));
  return ok;
}

bool TTracingSerialDevice::Close() {
  const bool ok = Inner->Close();
  if (ok) Trace->Note("close");
  return ok;
}

bool TTracingSerialDevice::GetState(TLineSettings& state) {
  const bool ok = Inner->GetState(state);
  if (ok) Baud = state.BaudRate;
  return ok;
}

bool TTracingSerialDevice::SetState(const TLineSettings& state) {
  const bool ok = Inner->SetState(state);
  Trace->Note((ok ? "speed " : "speed refused ") + std::to_string(state.BaudRate));
  if (ok) Baud = state.BaudRate;
  return ok;
}

bool TTracingSerialDevice::ReadFile(void* buffer, uint32_t count, uint32_t& read) {
  const bool ok = Inner->ReadFile(buffer, count, read);
  if (ok && read > 0) Trace->Line("RX", Baud, buffer, read);
  return ok;
}

bool TTracingSerialDevice::WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) {
  const bool ok = Inner->WriteFile(buffer, count, written, stop);
  Trace->Line("TX", Baud, buffer, written);
  if (written < count) Trace->Note("only " + std::to_string(written) + " of " + std::to_string(count) + " bytes went out");
  return ok;
}

bool TTracingSerialDevice::PurgeInput() {
  uint32_t waiting = 0;
  if (Inner->QueryStatus(waiting) && waiting > 0) Trace->Note("purge: " + std::to_string(waiting) + " bytes dropped");
  return Inner->PurgeInput();
}

}  // namespace kelvo
