#pragma once
// A boot loader in software: bytes in, bytes out, time given by the caller.
// No I/O of its own, so it runs on a pseudo-terminal (kelvo-sim) and in
// virtual time inside tests alike.
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kelvo::sim {

// The device's memories, in the order of the tool's TTargetMemory (whose
// names it uses for its files: flash.bin, eeprom.bin, flash_rbf.bin).
enum TMemory : uint8_t { mFlash = 0, mEeprom = 1, mFlashRbf = 2 };

struct TMemoryGeometry {
  uint32_t PageSize;
  uint32_t PageCount;
};

enum TFaultKind : uint8_t {
  fkNack,        // reply 0x42 (page checksum error)
  fkDrop,        // no reply at all
  fkBadSum,      // reply with a wrong checksum
  fkBadStart,    // reply with start byte 0xFE
  fkLate,        // reply DelayMs late
  fkPageNumber,  // reply 0x43 (page number error)
  fkStray,       // Bytes stray bytes before the reply
  fkCode,        // reply with Code instead
  fkHangUp,      // hang up the line after Page acknowledged pages
  fkDup,         // the reply sent twice, the copy right behind it (or DelayMs later)
  fkBabble,      // after the reply, bytes without end (0x55), as another device talking
  fkEcho,        // the line gives back every byte sent (an RS-485 adapter without echo suppression),
                 // from the start, or (page=N) from the N-th page on; the device answers as well
  fkUnplug,      // the port goes away for DelayMs and comes back under the same name, the device
                 // powered throughout: at the version request (Version), once Page pages are
                 // acknowledged and the last reply has gone (Bytes 0; with Page 0, once the
                 // version reply has gone), or Bytes into the exchange that follows
};

// Which exchanges a fault hits: the version request (Version), the page
// exchange of the Page-th page (counted from 1 over the whole session), every
// Every-th page, or every page when neither is given; in each case the first
// Count attempts of that exchange.
struct TFault {
  TFaultKind Kind = fkNack;
  bool Version = false;
  uint32_t Page = 0;
  uint32_t Every = 0;
  uint32_t Count = 1;
  uint32_t DelayMs = 0;
  uint8_t Code = 0;
  uint32_t Bytes = 0;
};

struct TDeviceOptions {
  uint8_t Version = 3;
  TMemoryGeometry Memories[3] = {{264, 4096}, {32, 128}, {264, 4096}};
  uint32_t HandshakeBaud = 0;  // the speed the version request must come at; 0 any
  uint32_t PageBaud = 0;       // the speed page frames must come at; 0 any
  bool LineRate = false;       // replies wait for the wire time of what came and of themselves
  // The time the device takes over a request before it answers. For a page
  // it takes, that is its write, and the device is busy then, as a boot
  // loader that writes its flash is: bytes that arrive meanwhile are lost.
  uint32_t ProcessingUs = 0;
  // As a real boot loader: once a page of a memory is acknowledged, only the
  // next page or the same one again is taken; any other number gets 0x43.
  // A version request starts a new session, in which any page may come first.
  bool Strict = false;
  // A device that stayed powered while its port went away keeps its place: a
  // version request does not begin a new session, and a page other than the
  // next one (or the same one again) gets 0x43, as under Strict.
  bool KeepPlace = false;
  // A partial frame or page is dropped after this long without a byte, as
  // many boot loaders do; 0: kept for ever (a device a cut-off run leaves
  // waiting for the rest of a page).
  uint32_t FrameTimeoutMs = 0;
  std::vector<TFault> Faults;
};

// One frame as the device saw it.
struct TRecord {
  uint64_t TimeUs = 0;
  uint32_t Baud = 0;
  std::array<uint8_t, 7> Frame{};
  uint32_t PageBytes = 0;  // bytes of the page that followed
  int Reply = -1;          // reply code sent, -1 for none
  std::string Note;
};

class TBootLoaderDevice {
 public:
  explicit TBootLoaderDevice(TDeviceOptions options = {});

  // Bytes that arrived from the host at nowUs while the line ran at baud.
  void Receive(const uint8_t* data, size_t count, uint64_t nowUs, uint32_t baud);
  // The reply bytes due by nowUs, taken out of the device.
  std::vector<uint8_t> TakeDue(uint64_t nowUs);
  bool HasPending() const { return !Pending.empty() || Babbling; }
  uint64_t NextDueUs() const {
    const uint64_t reply = Pending.empty() ? UINT64_MAX : Pending.front().DueUs;
    return Babbling && BabbleUs < reply ? BabbleUs : reply;
  }

  bool HungUp() const { return FHungUp; }
  // The port is to go away now, for UnplugMs (an unplug fault came due); the
  // line's owner takes it away and calls Replugged once it is back.
  bool UnplugDue() const { return FUnplugDue; }
  uint32_t UnplugMs() const { return FUnplugMs; }
  // A new connection: what was half received, and replies not yet sent, went
  // with the old one.
  void Replugged();
  bool Restarted() const { return FRestarted; }
  const TDeviceOptions& Options() const { return FOptions; }
  // The whole memory (erased bytes are 0xFF).
  const std::vector<uint8_t>& Memory(TMemory memory) const { return Memories[memory]; }
  // The memory up to the end of the highest page written.
  std::vector<uint8_t> WrittenMemory(TMemory memory) const;
  const std::vector<TRecord>& Records() const { return FRecords; }
  std::string Transcript() const;
  // flash.bin, eeprom.bin, flash_rbf.bin (as WrittenMemory) and transcript.txt.
  bool WriteOutputs(const std::string& folder) const;

 private:
  struct TOutput {
    uint64_t DueUs;
    std::vector<uint8_t> Bytes;
  };
  void FrameComplete(uint32_t baud);
  void VersionRequest(TRecord record, uint32_t baud);
  // A page acknowledged: counted over the session, and the faults that
  // follow the count (hang-up, unplug) looked at.
  void Counted();
  void PageComplete(uint32_t baud);
  void Reply(uint8_t code, uint8_t data0, uint32_t baud, const TFault* fault);
  void TakeByte(uint8_t byte, uint32_t baud);
  bool Echoes() const;
  // A partial frame or page that has waited past the frame time-out goes.
  void DropStaleFrame();
  // A page's place in the run: a new page begins its attempts anew.
  void CountAttempt(int memory, uint32_t number);
  bool Expected(int memory, uint32_t number) const;
  void Acknowledged(int memory, uint32_t number);
  // The note of the exchange under way in the transcript.
  void Note(const char* text);
  void NoteLostBytes(uint32_t baud);
  uint16_t PageSum() const;
  uint8_t Verdict(int memory, uint32_t number, bool sumsOk, bool expected, const TFault* fault) const;
  const TFault* FaultFor(bool version, uint32_t ordinal, uint32_t attempt) const;
  uint64_t WireUs(size_t bytes, uint32_t baud) const;
  // The unplug faults: one that hits at this point of the session is used up.
  void Unplug(bool atVersion, bool afterReply);
  void UnplugAt(size_t fault, const char* note);

  TDeviceOptions FOptions;
  std::vector<uint8_t> Memories[3];
  uint32_t Written[3] = {0, 0, 0};  // pages written up to, per memory
  int32_t LastAcked[3] = {-1, -1, -1};  // the number last acknowledged, per memory
  std::vector<uint8_t> Frame;
  std::vector<uint8_t> Page;
  bool InPage = false;
  uint64_t NowUs = 0;
  uint64_t RxFreeUs = 0;  // when the last received byte has crossed the wire
  uint64_t ByteUs = 0;    // when the byte being taken in arrived
  uint64_t BusyUntilUs = 0;  // writing a page until then: nothing is read
  uint64_t LastByteUs = 0;   // when the last byte taken in arrived
  uint32_t LostBytes = 0;    // bytes lost while busy, not yet noted
  bool Babbling = false;
  uint64_t BabbleUs = 0;     // when the next babbled byte is due
  uint32_t BabbleBaud = 0;
  std::deque<TOutput> Pending;
  std::vector<TRecord> FRecords;
  // The page under way: which, its ordinal and attempt.
  int LastMemory = -1;
  uint32_t LastNumber = 0;
  uint32_t Ordinal = 0;
  uint32_t Attempt = 0;
  uint32_t VersionAttempts = 0;
  uint32_t Acked = 0;
  bool FHungUp = false;
  bool FRestarted = false;
  std::vector<bool> UnplugUsed;     // per fault: an unplug happens once
  uint32_t ExchangeBytes = 0;       // bytes taken in since the last reply was decided
  bool UnplugAfterReply = false;    // due once the replies waiting have gone
  size_t UnplugArmed = 0;           // the fault that is
  bool FUnplugDue = false;
  uint32_t FUnplugMs = 0;
};

}  // namespace kelvo::sim
