#pragma once
// A wire trace: every byte written to and read from a port, for finding out
// what happened on a real line in the field. One line a call, written and
// flushed as it happens so that it survives a crash:
//      12.345 ms  TX  115200  FF 40 00 00 12 34 86
// with the time since the trace began, the direction (TX, RX), the line's
// speed and the bytes in hex; and lines for open, close, speed and purge.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/FileOwner.h"
#include "serial/SerialDevice.h"

namespace kelvo {

// The trace file, shared by the devices that write to it.
class TTraceFile {
 public:
  // Null File() when the file cannot be created.
  explicit TTraceFile(const std::string& path);
  ~TTraceFile();
  TTraceFile(const TTraceFile&) = delete;
  TTraceFile& operator=(const TTraceFile&) = delete;
  bool IsOpen() const { return File != nullptr; }
  // Several ports write to the trace: each line then names its port.
  void SetShared(bool shared) { Shared = shared; }
  void Line(const std::string& port, const char* what, uint32_t baud, const void* bytes, uint32_t count);
  void Note(const std::string& port, const std::string& text);
  // Why a line could not be written, since the first that could not ("" while all were).
  std::string Failure() const {
    std::lock_guard<std::mutex> lock(Lock);
    return FailedWith;
  }

 private:
  double Ms() const;
  void Write(const std::string& line);
  TFileOwner File;
  mutable std::mutex Lock;
  std::string FailedWith;
  bool Shared = false;
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
};

// A serial device that writes what passes through it to a trace.
class TTracingSerialDevice : public TSerialDevice {
 public:
  TTracingSerialDevice(std::unique_ptr<TSerialDevice> inner, std::shared_ptr<TTraceFile> trace)
      : Inner(std::move(inner)), Trace(std::move(trace)) {}
  TPortNaming Naming() const override { return Inner->Naming(); }
  bool Open(const std::string& devicePath) override;
  bool Close() override;
  bool IsOpen() const override { return Inner->IsOpen(); }
  bool GetState(TLineSettings& state) override;
  bool SetState(const TLineSettings& state) override;
  bool SetupQueues(uint32_t in, uint32_t out) override { return Inner->SetupQueues(in, out); }
  bool SetTimeouts(const TCommTimeouts& timeouts) override { return Inner->SetTimeouts(timeouts); }
  bool QueryStatus(uint32_t& inQueue) override { return Inner->QueryStatus(inQueue); }
  bool ReadFile(void* buffer, uint32_t count, uint32_t& read) override;
  bool WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) override;
  bool PurgeInput() override;
  const TPortError& LastError() const override { return Inner->LastError(); }
  bool Gone() const override { return Inner->Gone(); }
  void WatchStop(const TStopRequest* stop, const std::function<void()>& eachSlice) override {
    Inner->WatchStop(stop, eachSlice);
  }
  void WaitForInput(TClock& clock, uint32_t ms) override { Inner->WaitForInput(clock, ms); }
  uint32_t WakeLatencyMs(uint32_t ms) const override { return Inner->WakeLatencyMs(ms); }

 private:
  std::unique_ptr<TSerialDevice> Inner;
  std::shared_ptr<TTraceFile> Trace;
  std::string Path;  // the device last opened
  uint32_t Baud = 0;
};

}  // namespace kelvo
