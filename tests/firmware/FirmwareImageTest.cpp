/*
 * Checks ReadFirmwareImage against files made byte by byte, by TFwFileBuilder and by
 * WriteFirmwareFile. Every file goes through Read, which gathers the reader's log lines, notes
 * whether it raised its own firmware error and checks that the loaded bytes were left alone. The
 * files these tests build are records, each led by a tag byte: a 14-byte header, sections whose
 * stated length is rounded up to a multiple of 8 data bytes, and an end record. The end record's
 * stored CRC-32 is set against the CRC of the file up to its last five bytes. Each parameterised
 * case damages one spot and checks the lines logged up to the first fault, whether the reader
 * raised, and CrcOk.
 */
#include "firmware/FirmwareImage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Errors.h"
#include "firmware/Crc32.h"
#include "firmware/FirmwareWriter.h"

namespace kelvo {
namespace {

using TLines = std::vector<std::string>;
using TBytes = std::vector<uint8_t>;

struct TReadResult {
  TLines Log;
  TFirmwareImage Image;
  bool Raised = false;  // the firmware reader's own error: damaged firmware, not a file error
};

// An image whose reading raised is still returned as far as the reader got, with Raised set and
// the log holding every line given before the stop.
TReadResult Read(const TBytes& file) {
  TReadResult r;
  TByteBuffer content(file);
  try {
    ReadFirmwareImage(content, r.Image, [&](const std::string& line) { r.Log.push_back(line); });
  } catch (const EFirmwareReadError&) {
    r.Raised = true;
  } catch (const EStreamReadError&) {
    // Fails the test instead of setting Raised, so a damaged file that surfaces as a plain stream
    // error is caught rather than reported as a file problem.
    ADD_FAILURE() << "a plain stream read error, which callers take for a file error";
  }
  // Sits after the try, so it is checked on every path, including after a throw.
  EXPECT_EQ(content.Contents(), file) << "the reader leaves the loaded bytes as they are";
  return r;
}

// For id 3 the first line is "DeviceID: 3 (03)." and for 10 it is "DeviceID: 10 (0A).", because
// %.2X pads to at least two upper-case hex digits; page sizes are logged in decimal.
TLines HeaderLines(int id, unsigned flash, unsigned eeprom, unsigned rbf) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%.2X", id);
  return {"DeviceID: " + std::to_string(id) + " (" + hex + ").", "Flash page size: " + std::to_string(flash) + ".",
          "EEPROM page size: " + std::to_string(eeprom) + ".", "FlashRbf page size: " + std::to_string(rbf) + "."};
}

TEST(ReadFirmwareImage, MinimalWellFormedFileOf32Bytes) {
  // The flash section states a length of 5 but carries eight data bytes, its length rounded up to
  // 8; header, section tag, length and data take 27 bytes before the end tag.
  TBytes file = {0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                 0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e', 0xA1, 0xA2, 0xA3};
  // The CRC covers the 27 bytes before the end tag, i.e. the file less its last five, and is
  // appended least significant byte first, giving 27 + 1 + 4 = 32 bytes.
  const uint32_t crc = Crc32Update(file.data(), 27, 0);
  file.push_back(0xFF);
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  ASSERT_EQ(file.size(), 32u);
  // The builder must produce exactly these bytes, so the hand-made layout and TFwFileBuilder are
  // held to each other.
  EXPECT_EQ(file, TFwFileBuilder()
                      .Header({3, 256, 32, 256})
                      .SectionRaw(ftFlash, 5, {'a', 'b', 'c', 'd', 'e', 0xA1, 0xA2, 0xA3})
                      .End()
                      .Bytes());

  const TReadResult r = Read(file);
  EXPECT_EQ(r.Log, HeaderLines(3, 256, 32, 256));
  // All eight bytes at offsets 19 to 26 are kept, not just the five the length states.
  EXPECT_EQ(r.Image[tmFlash].Data.Contents(), TBytes(file.begin() + 19, file.begin() + 27));
  EXPECT_EQ(r.Image[tmEeprom].Data.Size(), 0u);
  EXPECT_EQ(r.Image[tmFlashRbf].Data.Size(), 0u);
  EXPECT_TRUE(r.Image.CrcOk);
  EXPECT_TRUE(r.Image[tmFlash].Present);
  EXPECT_TRUE(r.Image.HasHeader);
  EXPECT_FALSE(r.Image[tmEeprom].Present);
  EXPECT_EQ(r.Image.DeviceID, 3);
  EXPECT_EQ(r.Image[tmFlash].PageSize, 256u);
  EXPECT_EQ(r.Image[tmEeprom].PageSize, 32u);
  EXPECT_EQ(r.Image[tmFlashRbf].PageSize, 256u);
}

TEST(ReadFirmwareImage, WriterOutputReadsBackWithEverySection) {
  const TBytes flash(1000, 0x11), eeprom(13, 0x22), rbf(16, 0x33);
  // A page size of 0xFFFFFFFF is accepted and logged whole as 4294967295.
  const TReadResult r = Read(WriteFirmwareFile({10, 0xFFFFFFFFu, 32, 264}, flash, eeprom, rbf));
  EXPECT_EQ(r.Log, HeaderLines(10, 4294967295u, 32, 264));  // 10 shows as 0A
  EXPECT_TRUE(r.Image.CrcOk && r.Image[tmFlash].Present && r.Image[tmEeprom].Present && r.Image[tmFlashRbf].Present);
  EXPECT_EQ(r.Image[tmFlash].Data.Contents(), flash);
  TBytes paddedEeprom = eeprom;
  paddedEeprom.resize(16, 0);  // a length of 13 copies 16 bytes
  EXPECT_EQ(r.Image[tmEeprom].Data.Contents(), paddedEeprom);
  EXPECT_EQ(r.Image[tmFlashRbf].Data.Contents(), rbf);
}

TEST(ReadFirmwareImage, TwoFlashRecordsAreJoinedInFileOrderWithTheirPadding) {
  // Sections of 3 and 9 bytes take 8 and 16 bytes, so flash is 24 bytes: the first record's bytes
  // first, each record zero-padded.
  const TBytes file =
      TFwFileBuilder().Header({1, 8, 8, 8}).Section(ftFlash, {1, 2, 3}).Section(ftFlash, {4, 5, 6, 7, 8, 9, 10, 11, 12}).End().Bytes();
  const TReadResult r = Read(file);
  EXPECT_EQ(r.Image[tmFlash].Data.Contents(),
            (TBytes{1, 2, 3, 0, 0, 0, 0, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(r.Image.CrcOk);
}

struct TFaultCase {
  const char* Name;
  TBytes File;
  TLines ExpectedLog;
  bool Raises;
  bool CrcOk;
};

class ReadFirmwareImageFaults : public ::testing::TestWithParam<TFaultCase> {};

TEST_P(ReadFirmwareImageFaults, LogsTheFirstFaultAndStops) {
  const TFaultCase& c = GetParam();
  const TReadResult r = Read(c.File);
  EXPECT_EQ(r.Log, c.ExpectedLog);
  EXPECT_EQ(r.Raised, c.Raises);
  EXPECT_EQ(r.Image.CrcOk, c.CrcOk);
}

// Takes the lines by value, so H is never changed.
TLines With(TLines lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// Header for device 3 with page sizes 256, 32 and 256, so every case built on it logs H first.
TFwFileBuilder Headed() { return std::move(TFwFileBuilder().Header({3, 256, 32, 256})); }

// The end record stores 0x12345678 in place of the file's real CRC.
TBytes WrongCrcFile() { return Headed().Section(ftFlash, {1, 2, 3}).EndWithCrc(0x12345678).Bytes(); }

// Stored value first, computed value second, each as eight upper-case hex digits.
std::string CrcLine(uint32_t stored, uint32_t computed) {
  char line[64];
  std::snprintf(line, sizeof line, "Firmware error: crc32 0x%.8X / 0x%.8X.", stored, computed);
  return line;
}

// CRC-32 of the first n bytes, started from 0, which is how the reader's computed value is
// reproduced here.
uint32_t CrcOfPrefix(const TBytes& file, size_t n) { return Crc32Update(file.data(), static_cast<uint32_t>(n), 0); }

// Used to end the data 8 bytes into the 14-byte header: the header lines are all still logged,
// with the unread FlashRbf page size as 0.
TBytes Cut(TBytes file, size_t keep) {
  file.resize(keep);
  return file;
}

const TLines H = HeaderLines(3, 256, 32, 256);

// A length of 0xFFFFFFF9 rounded up to a multiple of 8 wraps a 32-bit value to 0, so it faults
// like a zero length; a length the file cannot hold raises without a fault line; the computed CRC
// always covers the file less its last five bytes, so a 15-byte file ending in the tag is checked
// over 10 bytes and a 3-byte one over none, and one or two bytes after the tag are read
// zero-extended, 34 12 giving 0x1234.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFirmwareImageFaults,
    ::testing::Values(
        TFaultCase{"EmptyFile", {}, {}, false, false},
        TFaultCase{"UnknownTagFirst", {4, 0, 1, 2, 3}, {}, false, false},
        TFaultCase{"UnknownTagAfterHeaderStopsBeforeEnd", Headed().Raw({0x77}).End().Bytes(), H, false, false},
        TFaultCase{"NoEndRecord", Headed().Section(ftFlash, {1}).Bytes(), H, false, false},
        TFaultCase{"ZeroLengthFlash", Headed().SectionRaw(ftFlash, 0, {}).End().Bytes(),
                   With(H, {"Firmware error: flash error."}), false, false},
        TFaultCase{"ZeroLengthEeprom", Headed().SectionRaw(ftEeprom, 0, {}).End().Bytes(),
                   With(H, {"Firmware error: eeprom error."}), false, false},
        TFaultCase{"ZeroLengthFlashRbfSaysEepromWithCapitalE", Headed().SectionRaw(ftFlashRbf, 0, {}).End().Bytes(),
                   With(H, {"Firmware error: Eeprom error."}), false, false},
        TFaultCase{"LengthThatRoundsToZero", Headed().SectionRaw(ftFlash, 0xFFFFFFF9u, {}).Bytes(),
                   With(H, {"Firmware error: flash error."}), false, false},
        TFaultCase{"DataEndsInsideTheLengthField", Headed().Raw({ftEeprom, 0x10, 0x00}).Bytes(),
                   With(H, {"Firmware error: eeprom error."}), false, false},
        TFaultCase{"LengthBeyondTheFileRaisesWithoutAFaultLine",
                   Headed().SectionRaw(ftFlash, 64, {1, 2, 3, 4, 5, 6, 7, 8}).End().Bytes(), H, true, false},
        TFaultCase{"FileCutInsideASectionsPadding",
                   Headed().SectionRaw(ftFlash, 5, {1, 2, 3, 4, 5}).Bytes(), H, true, false},
        TFaultCase{"FourGigabyteSectionInATinyFile", Headed().SectionRaw(ftFlashRbf, 0xFFFFFFF0u, {1, 2}).Bytes(), H,
                   true, false},
        TFaultCase{"WrongStoredCrcShowsStoredThenComputed", WrongCrcFile(),
                   With(H, {CrcLine(0x12345678, CrcOfPrefix(WrongCrcFile(), WrongCrcFile().size() - 5))}), false,
                   false},
        TFaultCase{"EndTagIsTheLastByte", Headed().Raw({0xFF}).Bytes(),
                   With(H, {CrcLine(0, CrcOfPrefix(Headed().Raw({0xFF}).Bytes(), 10))}), false, false},
        TFaultCase{"EndTagWithTwoBytesShowsThemZeroExtended", Headed().Raw({0xFF, 0x34, 0x12}).Bytes(),
                   With(H, {CrcLine(0x1234, CrcOfPrefix(Headed().Raw({0xFF, 0x34, 0x12}).Bytes(), 12))}), false,
                   false},
        TFaultCase{"ShortFileWithEndTagHasAnEmptyRange", {0xFF, 0, 0}, {CrcLine(0, 0)}, false, false},
        TFaultCase{"EndRecordNotLastIsCheckedAgainstTheSamePrefix",
                   Headed().End().Section(ftFlash, {1, 2, 3}).Bytes(),
                   With(H, {CrcLine(CrcOfPrefix(Headed().Bytes(), 14),
                                    CrcOfPrefix(Headed().End().Section(ftFlash, {1, 2, 3}).Bytes(), 27))}),
                   false, false},
        TFaultCase{"DataEndsInsideAHeader", Cut(Headed().Bytes(), 8), HeaderLines(3, 256, 32, 0), false, false}),
    [](const ::testing::TestParamInfo<TFaultCase>& info) { return std::string(info.param.Name); });

// The zero-length record faults and stops: its eight bytes are not added, the first record's two
// bytes stay with their padding to 8, and Present remains set.
TEST(ReadFirmwareImage, ZeroLengthRecordAddsNothingAndEarlierSectionsStay) {
  const TReadResult r = Read(Headed().Section(ftEeprom, {9, 9}).SectionRaw(ftEeprom, 0, {5, 5, 5, 5, 5, 5, 5, 5}).Bytes());
  EXPECT_EQ(r.Image[tmEeprom].Data.Contents(), (TBytes{9, 9, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(r.Image[tmEeprom].Present);
}

// The flags are set beforehand to show the reader clears them; a file with no header logs nothing
// and leaves DeviceID and page sizes at 0, and with no end record CrcOk stays false while flash
// still counts as present.
TEST(ReadFirmwareImage, HeaderFieldsStartAtZeroAndFlagsAreClearedOnEveryCall) {
  TFirmwareImage image;
  image.CrcOk = image[tmFlash].Present = image.HasHeader = true;
  TByteBuffer content(TBytes{ftFlash, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  TLines log;
  ReadFirmwareImage(content, image, [&](const std::string& l) { log.push_back(l); });
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(image.CrcOk);
  EXPECT_FALSE(image.HasHeader);
  EXPECT_TRUE(image[tmFlash].Present);
  EXPECT_EQ(image.DeviceID, 0);
  EXPECT_EQ(image[tmFlash].PageSize, 0u);
}

}  // namespace
}  // namespace kelvo
