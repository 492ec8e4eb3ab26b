#include "sim/BootLoaderDevice.h"

#include <cstdio>
#include <fstream>

#include "base/TargetMemory.h"

namespace kelvo::sim {

namespace {
uint8_t Sum(const uint8_t* frame) {
  return static_cast<uint8_t>(frame[1] + frame[2] + frame[3] + frame[4] + frame[5]);
}

int MemoryOfCommand(uint8_t code) {
  switch (code) {
    case 0x40: return mFlash;
    case 0x80: return mEeprom;
    case 0x90: return mFlashRbf;
    default: return -1;
  }
}
}  // namespace

TBootLoaderDevice::TBootLoaderDevice(TDeviceOptions options) : FOptions(std::move(options)) {
  UnplugUsed.assign(FOptions.Faults.size(), false);
  for (int m = 0; m < 3; ++m)
    Memories[m].assign(static_cast<size_t>(FOptions.Memories[m].PageSize) * FOptions.Memories[m].PageCount, 0xFF);
}

uint64_t TBootLoaderDevice::WireUs(size_t bytes, uint32_t baud) const {
  if (!FOptions.LineRate || baud == 0) return 0;
  return static_cast<uint64_t>(bytes) * 10u * 1000000u / baud;
}

void TBootLoaderDevice::Receive(const uint8_t* data, size_t count, uint64_t nowUs, uint32_t baud) {
  if (FHungUp) return;
  NowUs = nowUs;
  // The bytes cross the wire one after another at the host's speed.
  const uint64_t firstUs = RxFreeUs > nowUs ? RxFreeUs : nowUs;
  RxFreeUs = firstUs + WireUs(count, baud);
  if (Echoes()) Pending.push_back({RxFreeUs, std::vector<uint8_t>(data, data + count)});
  for (size_t i = 0; i < count && !FHungUp && !FUnplugDue; ++i) {
    const uint8_t byte = data[i];
    ByteUs = FOptions.LineRate ? firstUs + WireUs(i + 1, baud) : nowUs;
    // Writing a page, the device reads nothing: the byte is lost.
    if (ByteUs < BusyUntilUs) {
      ++LostBytes;
      continue;
    }
    NoteLostBytes(baud);
    DropStaleFrame();
    TakeByte(byte, baud);
    LastByteUs = ByteUs;
  }
}

void TBootLoaderDevice::NoteLostBytes(uint32_t baud) {
  if (LostBytes == 0) return;
  TRecord record;
  record.TimeUs = ByteUs;
  record.Baud = baud;
  record.Note = std::to_string(LostBytes) + " bytes lost while busy";
  FRecords.push_back(record);
  LostBytes = 0;
}

void TBootLoaderDevice::FrameComplete(uint32_t baud) {
  TRecord record;
  record.TimeUs = NowUs;
  record.Baud = baud;
  std::copy(Frame.begin(), Frame.end(), record.Frame.begin());
  const uint8_t code = Frame[1];
  const bool sumOk = Sum(Frame.data()) == Frame[6];
  const int memory = MemoryOfCommand(code);
  if (memory >= 0 && FOptions.Memories[memory].PageSize > 0) {
    // The page follows whatever the frame's checksum says; it is judged then.
    InPage = true;
    Page.clear();
    FRecords.push_back(record);
    return;
  }
  Frame.clear();
  if (!sumOk) {
    record.Note = "frame checksum error";
  } else if (code == 0x45) {
    if (FOptions.HandshakeBaud != 0 && baud != FOptions.HandshakeBaud) {
      record.Note = "version request at the wrong speed, ignored";
    } else {
      VersionRequest(record, baud);
      return;
    }
  } else if (code == 0x44) {
    FRestarted = true;
    record.Note = "restart";
  } else {
    record.Note = "unknown command";
  }
  FRecords.push_back(record);
}

void TBootLoaderDevice::VersionRequest(TRecord record, uint32_t baud) {
  ++VersionAttempts;
  // A host that asks the version begins a new session: a strict device
  // takes any page first again, so that a run stopped half-way does not
  // lock every later one out. One that kept its place through a drop
  // does not know a new host from the old one.
  if (!FOptions.KeepPlace)
    for (int32_t& last : LastAcked) last = -1;
  FRecords.push_back(record);
  Unplug(true, false);
  if (FUnplugDue) return;
  FRecords.back().Reply = 0x45;
  Reply(0x45, FOptions.Version, baud, FaultFor(true, 0, VersionAttempts));
  ExchangeBytes = 0;
  Unplug(false, true);
}

uint16_t TBootLoaderDevice::PageSum() const {
  uint16_t sum = 0;
  for (uint8_t b : Page) sum = static_cast<uint16_t>(sum + b);
  return sum;
}

// The answer to a page: a fault asked for, a strict device's refusal of a
// page out of order, a checksum error, a page past the memory, or 0x41.
uint8_t TBootLoaderDevice::Verdict(int memory, uint32_t number, bool sumsOk, bool expected, const TFault* fault) const {
  if (fault && fault->Kind == fkNack) return 0x42;
  if (fault && fault->Kind == fkPageNumber) return 0x43;
  if ((FOptions.Strict || FOptions.KeepPlace) && !expected) return 0x43;
  if (!sumsOk) return 0x42;
  if (number >= FOptions.Memories[memory].PageCount) return 0x43;
  return 0x41;
}

void TBootLoaderDevice::TakeByte(uint8_t byte, uint32_t baud) {
  ++ExchangeBytes;
  Unplug(false, false);
  if (FUnplugDue) return;
  if (InPage) {
    Page.push_back(byte);
    if (Page.size() == FOptions.Memories[MemoryOfCommand(Frame[1])].PageSize) PageComplete(baud);
    return;
  }
  // Between frames the device hunts for a start byte.
  if (Frame.empty() && byte != 0xFF) return;
  Frame.push_back(byte);
  if (Frame.size() == 7) FrameComplete(baud);
}

bool TBootLoaderDevice::Echoes() const {
  for (const TFault& f : FOptions.Faults)
    if (f.Kind == fkEcho && (f.Page == 0 || (!FRecords.empty() && Acked + 1 >= f.Page))) return true;
  return false;
}

void TBootLoaderDevice::DropStaleFrame() {
  if (FOptions.FrameTimeoutMs == 0 || (Frame.empty() && !InPage)) return;
  if (ByteUs - LastByteUs < static_cast<uint64_t>(FOptions.FrameTimeoutMs) * 1000u) return;
  if (InPage && !FRecords.empty()) {
    FRecords.back().PageBytes = static_cast<uint32_t>(Page.size());
    FRecords.back().Note = "partial page dropped after a silence";
  }
  InPage = false;
  Frame.clear();
  Page.clear();
}

void TBootLoaderDevice::Note(const char* text) {
  if (!FRecords.empty()) FRecords.back().Note = text;
}

void TBootLoaderDevice::CountAttempt(int memory, uint32_t number) {
  if (memory != LastMemory || number != LastNumber) {
    LastMemory = memory;
    LastNumber = number;
    ++Ordinal;
    Attempt = 0;
  }
  ++Attempt;
}

// The page a strict device takes: any before its first acknowledgement, then
// the one acknowledged last again or the next.
bool TBootLoaderDevice::Expected(int memory, uint32_t number) const {
  const int32_t last = LastAcked[memory];
  return last < 0 || number == static_cast<uint32_t>(last) || number == ((static_cast<uint32_t>(last) + 1) & 0xFFFF);
}

void TBootLoaderDevice::Acknowledged(int memory, uint32_t number) {
  const TMemoryGeometry& geometry = FOptions.Memories[memory];
  std::copy(Page.begin(), Page.end(), Memories[memory].begin() + static_cast<std::ptrdiff_t>(number) * geometry.PageSize);
  if (number + 1 > Written[memory]) Written[memory] = number + 1;
  LastAcked[memory] = static_cast<int32_t>(number);
}

void TBootLoaderDevice::PageComplete(uint32_t baud) {
  InPage = false;
  TRecord& record = FRecords.back();
  record.PageBytes = static_cast<uint32_t>(Page.size());
  const int memory = MemoryOfCommand(Frame[1]);
  const uint32_t number = static_cast<uint32_t>(Frame[2]) << 8 | Frame[3];
  const uint16_t dataSum = static_cast<uint16_t>(Frame[4] << 8 | Frame[5]);
  const bool frameOk = Sum(Frame.data()) == Frame[6];
  Frame.clear();
  if (FOptions.PageBaud != 0 && baud != FOptions.PageBaud) {
    record.Note = "page at the wrong speed, ignored";
    return;
  }
  CountAttempt(memory, number);
  const TFault* fault = FaultFor(false, Ordinal, Attempt);
  const bool expected = Expected(memory, number);
  const uint8_t code = Verdict(memory, number, frameOk && PageSum() == dataSum, expected, fault);
  if (code == 0x41) {
    Acknowledged(memory, number);
  } else if ((FOptions.Strict || FOptions.KeepPlace) && !expected) {
    record.Note = "not the page expected";
  }
  record.Reply = code;
  // Writing the page keeps the device busy; a page it refuses it does not write.
  if (code == 0x41 && FOptions.ProcessingUs > 0) BusyUntilUs = ByteUs + FOptions.ProcessingUs;
  Reply(code, 0, baud, fault);
  ExchangeBytes = 0;
  if (code == 0x41) Counted();
}

void TBootLoaderDevice::Counted() {
  ++Acked;
  for (const TFault& f : FOptions.Faults)
    if (f.Kind == fkHangUp && Acked >= f.Page) FHungUp = true;
  Unplug(false, true);
}

// An unplug fault hits at the version request (atVersion), once its page's
// reply has gone (afterReply: the pages acknowledged are its Page, or none
// and the version reply is what goes), or Bytes into the exchange after them.
void TBootLoaderDevice::Unplug(bool atVersion, bool afterReply) {
  for (size_t i = 0; i < FOptions.Faults.size() && !FUnplugDue && !UnplugAfterReply; ++i) {
    const TFault& f = FOptions.Faults[i];
    if (f.Kind != fkUnplug || UnplugUsed[i] || f.Version != atVersion) continue;
    if (atVersion) {
      UnplugAt(i, "unplugged at the version request");
      continue;
    }
    // Past the version request: its pages acknowledged (none: the version
    // answered), then the reply gone or the bytes in.
    const bool reached = Acked == f.Page && (f.Page != 0 || VersionAttempts != 0);
    if (reached && afterReply && f.Bytes == 0) {
      UnplugUsed[i] = true;
      UnplugAfterReply = true;
      UnplugArmed = i;
    } else if (reached && !afterReply && f.Bytes != 0 && ExchangeBytes == f.Bytes) {
      UnplugAt(i, "unplugged in the middle of a frame");
    }
  }
}

void TBootLoaderDevice::UnplugAt(size_t fault, const char* note) {
  UnplugUsed[fault] = true;
  FUnplugDue = true;
  FUnplugMs = FOptions.Faults[fault].DelayMs;
  TRecord record;
  record.TimeUs = NowUs;
  record.Note = note;
  FRecords.push_back(record);
}

void TBootLoaderDevice::Replugged() {
  FUnplugDue = false;
  UnplugAfterReply = false;
  Frame.clear();
  Page.clear();
  InPage = false;
  Pending.clear();
  Babbling = false;
  LostBytes = 0;
  BusyUntilUs = 0;
  ExchangeBytes = 0;
}

const TFault* TBootLoaderDevice::FaultFor(bool version, uint32_t ordinal, uint32_t attempt) const {
  for (const TFault& f : FOptions.Faults) {
    if (f.Kind == fkHangUp || f.Kind == fkEcho || f.Kind == fkUnplug || f.Version != version || attempt > f.Count)
      continue;
    if (version) return &f;
    const bool hits = f.Page != 0 ? ordinal == f.Page : f.Every != 0 ? ordinal % f.Every == 0 : true;
    if (hits) return &f;
  }
  return nullptr;
}

namespace {
bool Is(const TFault* fault, TFaultKind kind) { return fault != nullptr && fault->Kind == kind; }
}  // namespace

void TBootLoaderDevice::Reply(uint8_t code, uint8_t data0, uint32_t baud, const TFault* fault) {
  if (Is(fault, fkDrop)) {
    Note("reply dropped");
    return;
  }
  std::vector<uint8_t> bytes;
  if (Is(fault, fkStray)) bytes.assign(fault->Bytes, 0x5A);
  if (Is(fault, fkCode)) code = fault->Code;
  uint8_t frame[7] = {0xFF, code, data0, 0, 0, 0, 0};
  frame[6] = Sum(frame);
  if (Is(fault, fkBadSum)) frame[6] = static_cast<uint8_t>(frame[6] + 1);
  if (Is(fault, fkBadStart)) frame[0] = 0xFE;
  bytes.insert(bytes.end(), frame, frame + 7);
  uint64_t due = ByteUs + FOptions.ProcessingUs + WireUs(bytes.size(), baud);
  if (Is(fault, fkLate)) due += static_cast<uint64_t>(fault->DelayMs) * 1000u;
  // Replies leave in order, one after the other on the wire.
  if (!Pending.empty() && Pending.back().DueUs > due) due = Pending.back().DueUs;
  Pending.push_back({due, bytes});
  if (Is(fault, fkDup)) {
    const uint64_t copyDue = due + WireUs(7, baud) + static_cast<uint64_t>(fault->DelayMs) * 1000u;
    Pending.push_back({copyDue, std::vector<uint8_t>(frame, frame + 7)});
    Note("reply doubled");
  }
  if (Is(fault, fkBabble)) {
    Babbling = true;
    BabbleUs = due;
    BabbleBaud = baud;
    Note("the line babbles from here on");
  }
}

std::vector<uint8_t> TBootLoaderDevice::TakeDue(uint64_t nowUs) {
  std::vector<uint8_t> out;
  while (!Pending.empty() && Pending.front().DueUs <= nowUs) {
    out.insert(out.end(), Pending.front().Bytes.begin(), Pending.front().Bytes.end());
    Pending.pop_front();
  }
  if (UnplugAfterReply && Pending.empty()) {
    UnplugAfterReply = false;
    UnplugAt(UnplugArmed, "unplugged after the reply");
  }
  // A babbling line carries a byte every byte's wire time (every 100 us
  // without line-rate emulation); at most a second's worth is made at once.
  if (Babbling && BabbleUs <= nowUs) {
    const uint64_t byteUs = WireUs(1, BabbleBaud) > 0 ? WireUs(1, BabbleBaud) : 100;
    if (nowUs - BabbleUs > 1000000) BabbleUs = nowUs - 1000000;
    const uint64_t n = (nowUs - BabbleUs) / byteUs + 1;
    out.insert(out.end(), static_cast<size_t>(n), 0x55);
    BabbleUs += n * byteUs;
  }
  return out;
}

std::vector<uint8_t> TBootLoaderDevice::WrittenMemory(TMemory memory) const {
  const size_t end = static_cast<size_t>(Written[memory]) * FOptions.Memories[memory].PageSize;
  return std::vector<uint8_t>(Memories[memory].begin(), Memories[memory].begin() + static_cast<std::ptrdiff_t>(end));
}

std::string TBootLoaderDevice::Transcript() const {
  std::string text;
  char line[200];
  for (const TRecord& r : FRecords) {
    std::snprintf(line, sizeof line, "%10.3f ms %7u baud  %02X %02X %02X %02X %02X %02X %02X", r.TimeUs / 1000.0, r.Baud,
                  r.Frame[0], r.Frame[1], r.Frame[2], r.Frame[3], r.Frame[4], r.Frame[5], r.Frame[6]);
    text += line;
    if (r.PageBytes) text += " + " + std::to_string(r.PageBytes) + " bytes";
    if (r.Reply >= 0) {
      std::snprintf(line, sizeof line, "  -> %02X", r.Reply);
      text += line;
    }
    if (!r.Note.empty()) text += "  (" + r.Note + ")";
    text += "\n";
  }
  return text;
}

bool TBootLoaderDevice::WriteOutputs(const std::string& folder) const {
  bool ok = true;
  for (int m = 0; m < 3; ++m) {
    const std::vector<uint8_t> bytes = WrittenMemory(static_cast<TMemory>(m));
    std::ofstream out(folder + "/" + MemoryNames(static_cast<TTargetMemory>(m)).Key + ".bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ok = ok && static_cast<bool>(out);
  }
  std::ofstream transcript(folder + "/transcript.txt", std::ios::trunc);
  transcript << Transcript();
  return ok && static_cast<bool>(transcript);
}

}  // namespace kelvo::sim
