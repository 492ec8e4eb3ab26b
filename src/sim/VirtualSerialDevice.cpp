#include "sim/VirtualSerialDevice.h"

namespace kelvo::sim {

TVirtualSerialDevice::TVirtualSerialDevice(TBootLoaderDevice& device, TClock& clock, TPortNaming naming)
    : Device(device), Clock(clock), FNaming(naming), LastTick(clock.TickMs()) {}

uint64_t TVirtualSerialDevice::NowUs() {
  // The tick may wrap; the device's time runs on in 64 bits.
  const uint32_t tick = Clock.TickMs();
  ElapsedUs += static_cast<uint64_t>(static_cast<uint32_t>(tick - LastTick)) * 1000u;
  LastTick = tick;
  return ElapsedUs;
}

bool TVirtualSerialDevice::Open(const std::string& devicePath) {
  ++SystemCalls;
  if (FOpen) return false;
  if (Paths.count(devicePath) == 0) return Fail(pfMissing, "The system cannot find the file specified.");
  if (HeldElsewhere) return Fail(pfBusy, "Access is denied.");
  // Present, when given, says whether the port is there now: one that went
  // away (Unplugged) opens again once it is back.
  if (Present ? !Present() : Unplugged) return Fail(pfMissing, "The system cannot find the file specified.");
  Unplugged = false;
  FOpen = true;
  Opened();
  ++Opens;
  OpenedPath = devicePath;
  // What the device sent while the port was closed is gone, as a freshly
  // opened port's queue is empty; what it sends from now on arrives.
  Device.TakeDue(NowUs());
  Input.assign(StaleAtOpen.begin(), StaleAtOpen.end());
  return true;
}

bool TVirtualSerialDevice::Close() {
  ++SystemCalls;
  if (CloseFails) return false;
  FOpen = false;
  return true;
}

bool TVirtualSerialDevice::GetState(TLineSettings& state) {
  ++SystemCalls;
  state = Line;
  return true;
}

bool TVirtualSerialDevice::SetState(const TLineSettings& state) {
  ++SystemCalls;
  if (UnplugAtBaud != 0 && state.BaudRate == UnplugAtBaud) {
    Unplugged = true;
    UnplugAtBaud = 0;  // once: a port put back stays
  }
  if (Unplugged) return Vanished();
  if (RefusedBauds.count(state.BaudRate)) return false;
  Line = state;
  return true;
}

bool TVirtualSerialDevice::SetupQueues(uint32_t inQueueSize, uint32_t outQueueSize) {
  ++SystemCalls;
  InQueueSize = inQueueSize;
  OutQueueSize = outQueueSize;
  return true;
}

bool TVirtualSerialDevice::SetTimeouts(const TCommTimeouts& timeouts) {
  ++SystemCalls;
  Timeouts = timeouts;
  return true;
}

bool TVirtualSerialDevice::QueryStatus(uint32_t& inQueue) {
  ++SystemCalls;
  if (!FOpen) return false;
  if (Unplugged) return Vanished();
  const std::vector<uint8_t> due = Device.TakeDue(NowUs());
  Input.insert(Input.end(), due.begin(), due.end());
  inQueue = static_cast<uint32_t>(Input.size());
  return true;
}

bool TVirtualSerialDevice::ReadFile(void* buffer, uint32_t count, uint32_t& read) {
  ++SystemCalls;
  auto* bytes = static_cast<uint8_t*>(buffer);
  read = 0;
  while (read < count && !Input.empty()) {
    bytes[read++] = Input.front();
    Input.pop_front();
  }
  return true;
}

bool TVirtualSerialDevice::WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) {
  ++SystemCalls;
  if (Unplugged) {
    written = 0;
    return Vanished();
  }
  written = count < WriteLimit ? count : WriteLimit;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  InWrite = true;
  // At the line's speed, a millisecond's bytes at a time; a test's clock
  // hook sees the write half done.
  const uint32_t perMs = Line.BaudRate >= 10000 ? Line.BaudRate / 10000 : 1;
  uint32_t sent = 0;
  while (WritesTakeWireTime && sent < written) {
    const uint32_t piece = written - sent < perMs ? written - sent : perMs;
    Written.insert(Written.end(), bytes + sent, bytes + sent + piece);
    Device.Receive(bytes + sent, piece, NowUs(), Line.BaudRate);
    sent += piece;
    Clock.SleepMs(1);
  }
  Written.insert(Written.end(), bytes + sent, bytes + written);
  Device.Receive(bytes + sent, written - sent, NowUs(), Line.BaudRate);
  // A line that takes no more holds the write until its time-out; a stop
  // request ends it once it has taken nothing for a piece's time-out. It is
  // looked at every 10 ms.
  for (uint32_t waited = 0; written < count && waited < WriteStallMs && !(StopRequested(stop) && waited >= StalledWriteMs);
       waited += 10)
    Clock.SleepMs(10);
  if (WriteReturnsLateMs) Clock.SleepMs(WriteReturnsLateMs());
  InWrite = false;
  return true;
}

bool TVirtualSerialDevice::PurgeInput() {
  ++SystemCalls;
  if (!FOpen) return false;
  // What the device has sent by now is in the driver's queue, and goes too.
  const std::vector<uint8_t> due = Device.TakeDue(NowUs());
  PurgedBytes += static_cast<uint32_t>(Input.size() + due.size());
  Input.clear();
  return true;
}

void TVirtualSerialDevice::Inject(const std::vector<uint8_t>& bytes) { Input.insert(Input.end(), bytes.begin(), bytes.end()); }

}  // namespace kelvo::sim
