// The transfer engine fed any bytes as the device's replies, in virtual time:
// it must never crash, never hang, and never report a success unless the
// replies it took could have acknowledged every page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "protocol/BlcFrame.h"
#include "protocol/PageTransfer.h"
#include "serial/COMSocket.h"

using namespace kelvo;

namespace {

// A line whose other end answers each page with the next piece of the input:
// a length byte, then that many reply bytes (at most 31).
class TScriptedLine : public TSerialDevice {
 public:
  TScriptedLine(const uint8_t* data, size_t size, TStopRequest& stop) : Data(data), Size(size), Stop(stop) {}
  TPortNaming Naming() const override { return pnComNumber; }
  bool Open(const std::string&) override { return Opened = true; }
  bool Close() override { return !(Opened = false); }
  bool IsOpen() const override { return Opened; }
  bool GetState(TLineSettings& state) override {
    state = Line;
    return true;
  }
  bool SetState(const TLineSettings& state) override {
    Line = state;
    return true;
  }
  bool SetupQueues(uint32_t, uint32_t) override { return true; }
  bool SetTimeouts(const TCommTimeouts&) override { return true; }
  bool QueryStatus(uint32_t& inQueue) override {
    inQueue = static_cast<uint32_t>(Input.size());
    return true;
  }
  bool ReadFile(void* buffer, uint32_t count, uint32_t& read) override {
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (read = 0; read < count && !Input.empty(); ++read) {
      bytes[read] = Input.front();
      Input.pop_front();
    }
    return true;
  }
  bool WriteFile(const void*, uint32_t count, uint32_t& written, const TStopRequest*) override {
    written = count;
    if (count == BlcFrameSize) return true;  // the page follows
    if (Position >= Size) {
      // The script is over: what would follow is only time-outs.
      Stop.Request();
      return true;
    }
    const size_t length = Data[Position++] & 31u;
    for (size_t i = 0; i < length && Position < Size; ++i) Input.push_back(Data[Position++]);
    Replies += length;
    return true;
  }
  bool PurgeInput() override {
    Input.clear();
    return true;
  }
  size_t Replies = 0;

 private:
  const uint8_t* Data;
  size_t Size;
  size_t Position = 0;
  TStopRequest& Stop;
  bool Opened = false;
  TLineSettings Line;
  std::deque<uint8_t> Input;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t pages = 1 + data[0] % 4;
  TStopRequest stop;
  TVirtualClock clock;
  auto line = std::make_unique<TScriptedLine>(data + 1, size - 1, stop);
  TScriptedLine* script = line.get();
  TCOMSocket port(std::move(line), clock);
  if (!port.Connect("COM3", 115200)) std::abort();
  TQuietObserver observer(&stop);
  TByteBuffer buffer(std::vector<uint8_t>(pages * 16, 0x5A));
  const TTransferResult result = SendPages(port, observer, tmFlash, 16, 0, buffer).Result;
  // Every page needs its own acknowledgement: fewer reply bytes than that
  // can never have been a success.
  if (result == trCompleted && script->Replies < pages * BlcFrameSize) std::abort();
  return 0;
}
