/*
 * Parses a loaded .fw file record by record. A one-byte tag selects a header, a section or the end
 * record, and reading stops at an unknown tag, a faulty section, a failed CRC or the end of the
 * data. ReadFirmwareImage resets the image's flags and loops on the buffer position, which each
 * helper advances by reading. Every 32-bit number goes through ReadLe32Over, so a field cut short
 * by the end of the file keeps some of its previous bytes.
 */
#include "firmware/FirmwareImage.h"

#include "base/Text.h"
#include "firmware/Crc32.h"

namespace kelvo {

namespace {

uint32_t LoadLe32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

void StoreLe32(uint32_t v, uint8_t* b) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads a 32-bit field in place: bytes past the end of the data leave the
// field's present bytes as they are.
uint32_t ReadLe32Over(TByteBuffer& content, uint32_t present, uint64_t* got = nullptr) {
  uint8_t b[4];
  StoreLe32(present, b);
  // A short read overwrites only the low bytes. With present at 256 (bytes 00 01 00 00), reading
  // the two bytes 10 00 gives 10 00 00 00, which is 16.
  const uint64_t n = content.Read(b, 4);
  if (got) *got = n;
  return LoadLe32(b);
}

uint32_t Crc32OfPrefix(const TByteBuffer& content, uint64_t length) {
  uint32_t crc = 0;
  const uint8_t* data = content.Data();
  while (length > 0) {
    // Crc32Update takes a 32-bit length, so a larger prefix is fed in runs of 0x40000000 bytes,
    // chaining the CRC value.
    const uint32_t run = length > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(length);
    crc = Crc32Update(data, run, crc);
    data += run;
    length -= run;
  }
  return crc;
}

}  // namespace

// A length of 13 pads to 16, and 16 stays 16.
uint32_t PaddedSectionLength(uint32_t length) { return length % 8 == 0 ? length : length + 8 - length % 8; }

namespace {

void ReadHeader(TByteBuffer& content, TFirmwareImage& image, const TLogLine& log) {
  content.Read(&image.DeviceID, 1);
  // The page sizes are read in Sections order. A later header record overrides an earlier one, and
  // fields beyond the end of the file keep their previous values.
  for (TFirmwareSection& section : image.Sections) section.PageSize = ReadLe32Over(content, section.PageSize);
  image.HasHeader = true;
  log(Format("DeviceID: %i (%.2X).", image.DeviceID, image.DeviceID));
  log(Format("Flash page size: %u.", image[tmFlash].PageSize));
  log(Format("EEPROM page size: %u.", image[tmEeprom].PageSize));
  log(Format("FlashRbf page size: %u.", image[tmFlashRbf].PageSize));
}

// A section record; false when its fault ends the reading.
bool ReadSection(TByteBuffer& content, TFirmwareImage& image, uint8_t tag, const TLogLine& log) {
  TFirmwareSection& section = image[MemoryOf(static_cast<TFwRecordTag>(tag))];
  const char* fault = tag == ftFlash    ? "Firmware error: flash error."
                      : tag == ftEeprom ? "Firmware error: eeprom error."
                                        : "Firmware error: Eeprom error.";
  uint64_t got = 0;
  const uint32_t length = ReadLe32Over(content, 0, &got);
  const uint32_t padded = PaddedSectionLength(length);
  // A file cut inside the length field is as damaged as a zero length.
  if (got < 4 || padded == 0) {
    log(fault);
    return false;
  }
  // A length that reads correctly but exceeds the remaining data throws, rather than being logged
  // and ending the walk.
  if (content.Remaining() < padded) throw EFirmwareReadError();
  content.CopyTo(section.Data, padded);
  section.Present = true;
  return true;
}

// The end record and its CRC-32; false when the CRC does not hold.
bool ReadEnd(TByteBuffer& content, TFirmwareImage& image, const TLogLine& log) {
  // The CRC covers every byte before the last five, which are the end tag and its stored value. A
  // 1029-byte file is checked over its first 1024 bytes, and a file of under 5 bytes over none.
  const uint64_t covered = content.Size() >= 5 ? content.Size() - 5 : 0;
  const uint32_t computed = Crc32OfPrefix(content, covered);
  uint64_t got = 0;
  const uint32_t stored = ReadLe32Over(content, 0, &got);
  // A stored value cut short by the end of the file fails the check even if its bytes happen to
  // match.
  image.CrcOk = got == 4 && stored == computed;
  if (!image.CrcOk) log(Format("Firmware error: crc32 0x%.8X / 0x%.8X.", stored, computed));
  return image.CrcOk;
}

}  // namespace

void ReadFirmwareImage(TByteBuffer& content, TFirmwareImage& image, const TLogLine& log) {
  content.SetPosition(0);
  image.HasHeader = image.CrcOk = false;
  for (TFirmwareSection& section : image.Sections) section.Present = false;
  // A file that runs out without an end record leaves CrcOk false.
  while (content.Position() < content.Size()) {
    uint8_t tag = 0;
    content.Read(&tag, 1);
    if (tag == ftHeader) {
      ReadHeader(content, image, log);
    } else if (tag == ftFlash || tag == ftEeprom || tag == ftFlashRbf) {
      if (!ReadSection(content, image, tag, log)) return;
    } else if (tag == ftEnd) {
      if (!ReadEnd(content, image, log)) return;
    } else {
      // An unknown tag ends the walk without logging anything.
      return;
    }
  }
}

}  // namespace kelvo
