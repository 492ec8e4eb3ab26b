/*
 * Keeps the bytes that WaitForInput's arrival reads take in Ahead, unread from Front on, and puts
 * them before the driver's queue: QueryStatus counts both, ReadFile copies from Ahead first and
 * asks the driver only for the rest, and PurgeInput empties both.
 */
#include "serial/ArrivalReads.h"

#include <cstddef>
#include <cstring>

namespace kelvo {

namespace {
// The most one wait's read may take.
constexpr uint32_t ReadPiece = 256;
}  // namespace

bool TArrivalReadDevice::QueryStatus(uint32_t &inQueue) {
  uint32_t driver = 0;
  if (!DriverQueue(driver)) return false;
  // With 10 bytes in Ahead, Front at 4 and 3 in the driver, this reports 9.
  inQueue = static_cast<uint32_t>(Ahead.size() - Front) + driver;
  return true;
}

bool TArrivalReadDevice::ReadFile(void *buffer, uint32_t count, uint32_t &read) {
  const auto ahead = static_cast<uint32_t>(Ahead.size() - Front);
  read = count < ahead ? count : ahead;
  if (read > 0) std::memcpy(buffer, Ahead.data() + Front, read);
  Front += read;
  // Once every byte taken ahead is read, Ahead is emptied.
  if (Front == Ahead.size()) DropAhead();
  if (read == count) return true;
  uint32_t got = 0;
  const bool ok = DriverRead(static_cast<uint8_t *>(buffer) + read, count - read, got);
  read += got;
  // A driver read that fails still succeeds when some bytes came from Ahead.
  return ok || read > got;
}

bool TArrivalReadDevice::PurgeInput() {
  DropAhead();
  return DriverPurge();
}

void TArrivalReadDevice::WaitForInput(TClock &clock, uint32_t ms) {
  if (ms == 0) return;
  // What was read goes before the queue grows.
  Ahead.erase(Ahead.begin(), Ahead.begin() + static_cast<std::ptrdiff_t>(Front));
  Front = 0;
  const size_t end = Ahead.size();
  Ahead.resize(end + ReadPiece);
  uint32_t got = 0;
  const bool ok = ReadArriving(Ahead.data() + end, ReadPiece, ms < ArrivalWaitSliceMs ? ms : ArrivalWaitSliceMs, got);
  // Only the bytes a successful read reports are kept; a failed read adds none.
  Ahead.resize(end + (ok && got <= ReadPiece ? got : 0));
  if (!ok) clock.SleepMs(ms);
}

void TArrivalReadDevice::DropAhead() {
  Ahead.clear();
  Front = 0;
}

}  // namespace kelvo
