/*
 * Keeps a byte vector with a read position: reads copy from the position and advance it, appends
 * grow the end without moving it, and files are loaded or saved whole.
 */
#include "base/ByteBuffer.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/Errors.h"
#include "base/FileAccess.h"
#include "base/FileOwner.h"
#include "base/SystemError.h"

namespace kelvo {


void TByteBuffer::SetSize(uint64_t size) { Bytes.resize(static_cast<size_t>(size), 0); }

uint64_t TByteBuffer::Read(void* destination, uint64_t count) {
  // n is the smaller of count and what remains: 10 bytes at position 8 with count 4 reads 2 and
  // leaves the position at 10.
  const uint64_t n = count < Remaining() ? count : Remaining();
  if (n > 0) {
    std::memcpy(destination, Bytes.data() + Pos, static_cast<size_t>(n));
    Pos += n;
  }
  return n;
}

void TByteBuffer::ReadBuffer(void* destination, uint64_t count) {
  // Checked first, so a short buffer throws with its position unmoved.
  if (Remaining() < count) throw EStreamReadError();
  Read(destination, count);
}

void TByteBuffer::CopyTo(TByteBuffer& destination, uint64_t count) {
  if (Remaining() < count) throw EStreamReadError();
  destination.Append(Bytes.data() + Pos, count);
  Pos += count;
}

void TByteBuffer::Append(const void* data, uint64_t count) {
  if (count == 0) return;
  const auto* first = static_cast<const uint8_t*>(data);
  Bytes.insert(Bytes.end(), first, first + count);
}

void TByteBuffer::LoadFromFile(const std::string& path) {
  std::string reason;
  TFileOwner file(OpenFileForSharedRead(path, &reason));
  if (!file) throw EFOpenError(path, reason);
  std::vector<uint8_t> content;
  uint8_t chunk[65536];
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    content.insert(content.end(), chunk, chunk + got);
    // A chunk shorter than 64 KiB ends the loop, at the end of the file or on an error, told apart
    // by ferror below.
    if (got < sizeof chunk) break;
  }
  // A read error half-way (a device gone away) is not a short file.
  if (std::ferror(file.get())) throw EFOpenError(path, ErrnoText(errno));
  // The new contents replace the old only after a whole read, so a failed load leaves the buffer
  // and position as they were.
  Bytes = std::move(content);
  Pos = 0;
}

void TByteBuffer::SaveToFile(const std::string& path) const {
  // Whole or not at all: a refused save leaves the old file as it was.
  std::string reason;
  if (!ReplaceFileWhole(path, Bytes.data(), Bytes.size(), &reason)) throw EFCreateError(path, reason);
}

}  // namespace kelvo
