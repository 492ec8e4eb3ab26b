#pragma once
// The .fw firmware file: tagged records with 32-bit little-endian numbers,
// section data padded to a multiple of 8 bytes, and a CRC-32 end record.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/ByteBuffer.h"
#include "base/Errors.h"
#include "base/TargetMemory.h"

namespace kelvo {

enum TFwRecordTag : uint8_t {
  ftHeader = 0,
  ftFlash = 1,
  ftEeprom = 2,
  ftFlashRbf = 3,
  ftEnd = 255,
};

// A section that claims more data than the file holds: the stream read
// error, raised by the firmware reader, so that its kind is known by its type.
class EFirmwareReadError : public EStreamReadError {};

// One line for the message log.
using TLogLine = std::function<void(const std::string& line)>;

// One memory's section of the file.
struct TFirmwareSection {
  uint32_t PageSize = 0;  // from the last header record read; 0 means not given
  TByteBuffer Data;       // padded to a multiple of 8, as the file holds it
  bool Present = false;   // a record of this section was read
};

struct TFirmwareImage {
  uint8_t DeviceID = 0;  // from the last header record read; 0 means not given
  // Indexed by the memory it goes into (tmFlash, tmEeprom, tmFlashRbf).
  std::array<TFirmwareSection, TargetMemoryCount> Sections;
  bool HasHeader = false;  // a header record was read
  bool CrcOk = false;      // an end record's stored value matched the computed CRC-32
  TFirmwareSection& operator[](TTargetMemory memory) { return Sections[memory]; }
  const TFirmwareSection& operator[](TTargetMemory memory) const { return Sections[memory]; }
};

// The memory a section record's data goes into.
constexpr TTargetMemory MemoryOf(TFwRecordTag tag) { return static_cast<TTargetMemory>(tag - ftFlash); }

// Section length rounded up to a multiple of 8 in 32-bit arithmetic
// (0xFFFFFFF9 and above give 0).
uint32_t PaddedSectionLength(uint32_t length);

// Walks the records of a loaded file, logging the header and the first fault,
// and fills the image. Raises EStreamReadError when a section claims more
// data than the file holds (EFirmwareReadError). The section buffers of image must be empty.
void ReadFirmwareImage(TByteBuffer& content, TFirmwareImage& image, const TLogLine& log);

}  // namespace kelvo
