// Each board's own values: every type laid out in the bytes worked out by
// hand, the checksums, a template judged before anything is touched, and a
// board's copy of the file's sections patched (inside a page, across a
// page's end, past the section's end, in a section the file does not have).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "firmware/FirmwareImage.h"
#include "base/Process.h"
#include "provision/Values.h"
#include "records/RecordStore.h"
#include "support/TempDir.h"
#include "provision/Encoding.h"
#include "provision/Patch.h"
#include "provision/Template.h"

namespace kelvo::provision {
namespace {

using TBytes = std::vector<uint8_t>;

// Only type and length matter to Encode and Decode here; the name and the default offset and
// source are placeholders.
TField FieldOf(TFieldType type, uint32_t length) {
  TField field;
  field.Name = "f";
  field.Type = type;
  field.Length = length;
  return field;
}

// One table drives both outcomes: "1042" as u32le is 0x412, so 12 04 00 00; BCD "1042" in 3 bytes
// is padded with zero digits to 00 10 42; "12345" has 5 digits where 2 bytes hold 4, so it is
// refused.
TEST(ProvisionTypes, EachTypeIsLaidOutAsWorkedOutByHand) {
  struct TCase {
    TFieldType Type;
    uint32_t Length;
    const char* Value;
    TBytes Bytes;  // empty: refused
  } cases[] = {
      {ftU8, 1, "255", {0xFF}},
      {ftU8, 1, "256", {}},
      {ftU16le, 2, "0x1234", {0x34, 0x12}},
      {ftU16be, 2, "4660", {0x12, 0x34}},
      {ftU32le, 4, "1042", {0x12, 0x04, 0x00, 0x00}},
      {ftU32be, 4, "0x01020304", {0x01, 0x02, 0x03, 0x04}},
      {ftU32le, 4, "4294967296", {}},
      {ftU64le, 8, "0x0102030405060708", {8, 7, 6, 5, 4, 3, 2, 1}},
      {ftU64be, 8, "0xFFFFFFFFFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {ftU16le, 2, "twelve", {}},
      {ftBcd, 3, "1042", {0x00, 0x10, 0x42}},
      {ftBcd, 2, "12345", {}},
      {ftBcd, 2, "12a4", {}},
      {ftAscii, 12, "KV-001042", {'K', 'V', '-', '0', '0', '1', '0', '4', '2', 0, 0, 0}},
      {ftAscii, 4, "KV-001042", {}},
      {ftAscii, 4, "K\xC3\xA9", {}},
      {ftHex, 3, "0a1B2c", {0x0A, 0x1B, 0x2C}},
      {ftHex, 3, "0a1B", {}},
      {ftBytes, 2, "[1, 255]", {0x01, 0xFF}},
      {ftBytes, 2, "[1, 256]", {}},
      {ftMac, 6, "70:B3:D5:00:10:2A", {0x70, 0xB3, 0xD5, 0x00, 0x10, 0x2A}},
      {ftMac, 6, "70-b3-d5-00-10-2a", {0x70, 0xB3, 0xD5, 0x00, 0x10, 0x2A}},
      {ftMac, 6, "70:B3:D5:00:10", {}},
  };
  for (const TCase& c : cases) {
    TBytes bytes;
    std::string reason;
    // Encode returns whether the text fits and fills reason when it does not; reason is streamed
    // so a wrong refusal shows why.
    const bool encoded = Encode(FieldOf(c.Type, c.Length), c.Value, bytes, reason);
    // Comparing against "expects bytes" fails both an unexpected refusal and an unexpected
    // acceptance.
    EXPECT_EQ(encoded, !c.Bytes.empty()) << TypeName(c.Type) << " " << c.Value << ": " << reason;
    if (encoded) {
      EXPECT_EQ(bytes, c.Bytes) << TypeName(c.Type) << " " << c.Value;
      // Read back as a device holds it, the value lays out the same bytes.
      TBytes again;
      // Round trip: whatever text Decode gives for the stored bytes must encode back to those same
      // bytes, so both directions agree on every layout.
      EXPECT_TRUE(Encode(FieldOf(c.Type, c.Length), Decode(FieldOf(c.Type, c.Length), bytes), again, reason));
      EXPECT_EQ(again, bytes) << TypeName(c.Type) << " " << c.Value << " read back as "
                              << Decode(FieldOf(c.Type, c.Length), bytes);
    }
  }
  // A MAC counter counts in addresses: the carry crosses into the next byte.
  uint64_t mac = 0;
  std::string reason;
  // ParseMac reads the address as one number, first byte most significant, so adding 1 to
  // ...:10:FF carries into the fifth byte.
  ASSERT_TRUE(ParseMac("70:B3:D5:00:10:FF", mac, reason));
  EXPECT_EQ(MacText(mac + 1), "70:B3:D5:00:11:00");
}

TEST(ProvisionChecksums, KnownVectors) {
  const std::string nine = "123456789";
  const auto* bytes = reinterpret_cast<const uint8_t*>(nine.data());
  // The expected value holds only for the CRC-16 variant Crc16Ccitt implements; a different start
  // value or polynomial changes it.
  EXPECT_EQ(Crc16Ccitt(bytes, nine.size()), 0x29B1);
  // Sum8 keeps the byte sum modulo 256: '1' to '9' are 0x31 to 0x39, summing to 0x1DD, kept as
  // 0xDD.
  EXPECT_EQ(Sum8(bytes, nine.size()), static_cast<uint8_t>(0x1DD));
  std::string text;
  std::string reason;
  // {serial:06} pads 1042 with zeros to 001042, doubled braces give a literal {x}, and {n:4} pads
  // 7 with spaces to four characters.
  ASSERT_TRUE(FormatText("KV-{serial:06} {mac} {{x}} {n:4}", {{"serial", "1042"}, {"mac", "M"}, {"n", "7"}}, text, reason));
  EXPECT_EQ(text, "KV-001042 M {x}    7");
  // A name with no value refuses the whole format.
  EXPECT_FALSE(FormatText("{nope}", {}, text, reason));
}

// Five EEPROM fields, one for each kind of source: counters (a number and a MAC), a format, a
// program, and a CRC over bytes 0 to 40, which ends just where the CRC field itself begins.
constexpr const char* Sample = R"({
  "fields": [
    {"name": "serial", "memory": "eeprom", "offset": 0, "type": "u32le",
     "source": {"counter": "serial", "start": 1000, "step": 1, "end": 999999}},
    {"name": "mac", "memory": "eeprom", "offset": 4, "type": "mac",
     "source": {"counter": "mac", "start": "70:B3:D5:00:10:00", "end": "70:B3:D5:00:1F:FF"}},
    {"name": "label", "memory": "eeprom", "offset": 16, "type": "ascii", "length": 12,
     "source": {"format": "KV-{serial:06}"}},
    {"name": "calibration", "memory": "eeprom", "offset": 30, "type": "bytes", "length": 8,
     "source": {"command": ["./measure", "--port", "{port}"]}},
    {"name": "crc", "memory": "eeprom", "offset": 40, "type": "u16le",
     "source": {"crc16-ccitt": {"memory": "eeprom", "from": 0, "to": 40}}}
  ]
})";

// One page size per memory; the 32-byte entry gives the EEPROM pages on which the patch test below
// bases its page numbers.
constexpr std::array<uint32_t, TargetMemoryCount> PageSizes = {264, 32, 264};

// Each case must be refused with the exact reason, naming the field at fault; the accepted sample
// is checked first so the refusals are not just a broken reader.
TEST(ProvisionTemplate, ReadWholeOrRefusedWithTheFieldsName) {
  TTemplate t;
  std::string reason;
  ASSERT_TRUE(ReadTemplate(Sample, PageSizes, t, reason)) << reason;
  ASSERT_EQ(t.Fields.size(), 5u);
  EXPECT_TRUE(t.NeedsStore());
  // A MAC start is kept as a 48-bit number: 70:B3:D5:00:10:00 becomes 0x70B3D5001000.
  EXPECT_EQ(t.Fields[1].Source.Start, 0x70B3D5001000u);
  EXPECT_EQ(t.Fields[1].Source.End, 0x70B3D5001FFFu);
  EXPECT_EQ(t.Fields[2].Length, 12u);
  // The sample's command gives no timeout_ms, so this is the value the reader puts in its place.
  EXPECT_EQ(t.Fields[3].Source.TimeoutMs, 10000u);
  // Wraps entries in {"fields": [...]} so each case below lists only its own fields.
  const auto field = [](const std::string& entries) { return std::string(R"({"fields": [)") + entries + "]}"; };
  struct TCase {
    std::string Text;
    const char* Reason;
  } cases[] = {
      {"{", nullptr},
      {"{}", "the template has no list of fields (\"fields\": [...])"},
      {field(R"({"name": "a", "memory": "eeprom", "offset": 0, "type": "u16le", "source": {"value": 1}},
                {"name": "b", "memory": "eeprom", "offset": 1, "type": "u8", "source": {"value": 2}})"),
       "the field b overlaps the field a"},
      {field(R"({"name": "far", "memory": "eeprom", "offset": 2097150, "type": "u32le", "source": {"value": 1}})"),
       "the field far falls outside EEPROM (4 bytes at 2097150; it holds 2097152)"},
      {field(R"({"name": "x", "memory": "ram", "offset": 0, "type": "u8", "source": {"value": 1}})"),
       "the field x names no memory 'ram' (flash, eeprom or flash_rbf)"},
      {field(R"({"name": "x", "memory": "eeprom", "offset": 0, "type": "ascii", "source": {"value": "a"}})"),
       "the field x is a ascii with no length"},
      {field(R"({"name": "x", "memory": "eeprom", "offset": 0, "type": "u8", "source": {"format": "{y}"}})"),
       "the field x is made from a field there is not: y"},
      {field(R"({"name": "c", "memory": "eeprom", "offset": 0, "type": "u16le", "source": {"crc32": {"from": 0, "to": 8}}})"),
       "the field c sums a range that holds the checksum itself"},
      {field(R"({"name": "c", "memory": "eeprom", "offset": 8, "type": "ascii", "length": 4, "source": {"sum8": {"to": 8}}})"),
       "the field c is a checksum, so its type is a number (u8 to u64be), not ascii"},
      {field(R"({"name": "n", "memory": "eeprom", "offset": 0, "type": "u8", "source": {"counter": "n", "start": 5, "end": 4}})"),
       "the field n has a counter that ends before it starts"},
      // Every name judged in the order values are made; every number read whole.
      {field(R"({"name": "label", "memory": "eeprom", "offset": 0, "type": "ascii", "length": 8, "source": {"format": "KV-{serial}"}},
                {"name": "serial", "memory": "eeprom", "offset": 8, "type": "u32le", "source": {"counter": "s", "start": 1}})"),
       "the field label is made from the field serial, which does not come before it (values are made in order)"},
      {field(R"({"name": "a", "memory": "eeprom", "offset": 0, "type": "ascii", "length": 4, "source": {"format": "{b}"}},
                {"name": "b", "memory": "eeprom", "offset": 4, "type": "ascii", "length": 4, "source": {"format": "{a}"}})"),
       "the field a is made from the field b, which does not come before it (values are made in order)"},
      {field(R"({"name": "c", "memory": "eeprom", "offset": 0, "type": "u8", "source": {"sum8": {"from": 4, "to": 8}}},
                {"name": "l", "memory": "eeprom", "offset": 8, "type": "ascii", "length": 4, "source": {"format": "{c}"}})"),
       "the field l is made from the checksum c, which is made from the patched bytes after every value"},
      {field(R"({"name": "serial", "memory": "eeprom", "offset": 0, "type": "u32le", "source": {"value": 7}},
                {"name": "cal", "memory": "eeprom", "offset": 4, "type": "ascii", "length": 8,
                 "source": {"command": ["./measure", "{port}", "{seriall}"]}})"),
       "the field cal is made from a field there is not: seriall"},
      {field(R"({"name": "l", "memory": "eeprom", "offset": 0, "type": "ascii", "length": 8, "source": {"format": "{l0:x}"}},
                {"name": "l0", "memory": "eeprom", "offset": 8, "type": "u8", "source": {"value": 1}})"),
       "the field l is made from the field l0, which does not come before it (values are made in order)"},
      {field(R"({"name": "v", "memory": "eeprom", "offset": 0, "type": "u8", "source": {"value": 1}},
                {"name": "l", "memory": "eeprom", "offset": 8, "type": "ascii", "length": 8, "source": {"format": "{v:x}"}})"),
       "the field l has a format it cannot make: the format's width 'x' is no number up to 64"},
      {field(R"({"name": "c", "memory": "eeprom", "offset": 0, "type": "u16le", "source": {"crc32": {"from": 8, "to": 4294967336}}})"),
       "the field c has its checksum's to 4294967336, past 4294967295"},
      {field(R"({"name": "c", "memory": "eeprom", "offset": 0, "type": "ascii", "length": 4,
                 "source": {"command": ["true"], "timeout_ms": 4294967396}})"),
       "the field c has timeout_ms 4294967396, past 4294967295"},
      {field(R"({"name": "far", "memory": "eeprom", "offset": 4294967296, "type": "u8", "source": {"value": 1}})"),
       "the field far has offset 4294967296, past 4294967295"},
      {field(R"({"name": "far", "memory": "eeprom", "offset": 4294967295, "type": "u32le", "source": {"value": 1}})"),
       "the field far falls outside EEPROM (4 bytes at 4294967295; it holds 2097152)"},
      // Fixed values and a counter's range that the field's bytes cannot hold.
      {field(R"({"name": "x", "memory": "eeprom", "offset": 0, "type": "ascii", "length": 4, "source": {"value": "a\tb"}})"),
       "the field x has a value its type cannot hold: 'a\tb' is not all printable ASCII"},
      {field(R"({"name": "x", "memory": "eeprom", "offset": 0, "type": "u8", "source": {"value": 256}})"),
       "the field x has a value its type cannot hold: 256 does not fit a u8"},
      {field(R"({"name": "x", "memory": "eeprom", "offset": 0, "type": "hex", "length": 4, "source": {"value": "A1B2C3"}})"),
       "the field x has a value its type cannot hold: 'A1B2C3' is 3 bytes; the field holds 4"},
      {field(R"({"name": "n", "memory": "eeprom", "offset": 0, "type": "u8", "source": {"counter": "n", "start": 5, "end": 300}})"),
       "the field n has a counter whose end its type cannot hold: 300 does not fit a u8"},
      {field(R"({"name": "n", "memory": "eeprom", "offset": 0, "type": "bcd", "length": 1, "source": {"counter": "n", "start": 100, "end": 150}})"),
       "the field n has a counter whose start its type cannot hold: 100 has 3 digits; 1 bytes of BCD hold 2"},
      // Two checksums that each sum the other's bytes.
      {field(R"({"name": "c1", "memory": "eeprom", "offset": 0, "type": "u16le", "source": {"crc16-ccitt": {"from": 2, "to": 6}}},
                {"name": "c2", "memory": "eeprom", "offset": 4, "type": "u16le", "source": {"crc16-ccitt": {"from": 0, "to": 4}}})"),
       "the field c1 is in a ring of checksums that sum each other"},
  };
  // A counter with no end ends where its field's bytes do.
  ASSERT_TRUE(ReadTemplate(field(R"({"name": "n", "memory": "eeprom", "offset": 0, "type": "u8", "source": {"counter": "n", "start": 1}},
                                    {"name": "b", "memory": "eeprom", "offset": 1, "type": "bcd", "length": 2, "source": {"counter": "b", "start": 1}})"),
                           PageSizes, t, reason)) << reason;
  // A counter without an end takes the largest value its bytes hold: a u8 reaches 255, and two BCD
  // bytes hold four digits, so 9999.
  EXPECT_EQ(t.Fields[0].Source.End, 255u);
  EXPECT_EQ(t.Fields[1].Source.End, 9999u);
  // t and reason are reused across cases, so each reason checked is the one its own case set.
  for (const TCase& c : cases) {
    EXPECT_FALSE(ReadTemplate(c.Text, PageSizes, t, reason)) << c.Text;
    if (c.Reason) {
      EXPECT_EQ(reason, c.Reason);
    } else {
      // A null Reason marks text that is not JSON: the reason begins with a fixed prefix and then
      // the parser's own message, so only the prefix is compared (rfind at 0 is a starts-with
      // test).
      EXPECT_EQ(reason.rfind("the template is no JSON: ", 0), 0u) << reason;
    }
  }
}

// Flash is 528 bytes of 0x11, two pages of 264; EEPROM is the given length of 0x22, and a length
// of 0 marks the section as absent, not just empty.
TFirmwareImage Image(size_t eeprom) {
  TFirmwareImage image;
  image.HasHeader = true;
  for (const TTargetMemory m : TargetMemories) image[m].PageSize = PageSizes[m];
  image[tmFlash].Data = TByteBuffer(TBytes(528, 0x11));
  image[tmFlash].Present = true;
  image[tmEeprom].Data = TByteBuffer(TBytes(eeprom, 0x22));
  // Present follows the length, so Image(0) is a file with no EEPROM section at all.
  image[tmEeprom].Present = eeprom > 0;
  return image;
}

// The sample's fields on a board: inside a page (serial), across a page's
// end (label at 16..27 lies in page 0; calibration 30..37 crosses into page
// 1), the checksum over the patched bytes; the flash untouched.
TEST(ProvisionPatch, PagesThatHoldAFieldArePatchedAndNoOther) {
  TTemplate t;
  std::string reason;
  ASSERT_TRUE(ReadTemplate(Sample, PageSizes, t, reason)) << reason;
  const std::map<std::string, std::string> values = {
      {"serial", "1042"}, {"mac", "70:B3:D5:00:10:2A"}, {"label", "KV-001042"}, {"calibration", "0102030405060708"}};
  // 96 bytes covers every field; 16 ends before the label, so patching must lengthen the section;
  // 0 means the section must be created.
  for (const size_t eeprom : {size_t{96}, size_t{16}, size_t{0}}) {
    TFirmwareImage image = Image(eeprom);
    std::vector<TPatchedPage> pages;
    // The image is patched in place, and each page a field touched is listed in pages.
    ASSERT_TRUE(ApplyTemplate(t, values, image, &pages, reason)) << reason;
    const TByteBuffer& e = image[tmEeprom].Data;
    // The CRC at bytes 40 to 41 lies in EEPROM page 1 (bytes 32 to 63), so a shorter section grows
    // to 64, while 96 keeps its own length.
    ASSERT_EQ(e.Size(), std::max<size_t>(eeprom, 64)) << "reaches the end of the page the checksum is in";
    const TBytes expected = {0x12, 0x04, 0, 0, 0x70, 0xB3, 0xD5, 0x00, 0x10, 0x2A};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), e.Data()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.Data() + 16), 9), "KV-001042");
    // Byte 10 lies between the MAC (4 to 9) and the label (16); it keeps the file's 0x22 where the
    // section reached it, and is erased to 0xFF where the section was lengthened.
    const uint8_t filler = eeprom >= 16 ? 0x22 : 0xFF;
    EXPECT_EQ(e.Data()[10], filler) << "bytes between fields are the file's, or erased";
    EXPECT_EQ(e.Data()[30], 1);
    EXPECT_EQ(e.Data()[37], 8);
    // The CRC covers bytes 0 to 39 as they stand after every other value is written, and is stored
    // low byte first, as u16le.
    const uint16_t crc = Crc16Ccitt(e.Data(), 40);
    EXPECT_EQ(e.Data()[40] | e.Data()[41] << 8, crc) << "the checksum over the patched bytes";
    // The fields span bytes 0 to 41, so only EEPROM pages 0 and 1; the flash, though present,
    // contributes no page.
    ASSERT_EQ(pages.size(), 2u) << "EEPROM pages 0 and 1 only";
    EXPECT_EQ(pages[0].Page, 0u);
    EXPECT_EQ(pages[1].Page, 1u);
    // Before holds the page's earlier bytes; with 16 or 0 bytes the section never reached byte 32,
    // so page 1 has none, while with 96 it does.
    EXPECT_EQ(pages[1].Before.empty(), eeprom <= 32) << "a page the section did not reach is new";
    EXPECT_EQ(image[tmFlash].Data.Contents(), TBytes(528, 0x11)) << "the flash is the file's own";
  }
  // A checksum over another is made after it, whatever the template's
  // order: it sums the final bytes.
  TTemplate sums;
  // The checksums are listed first: "all" at 8 sums bytes 0 to 7, including inner at 4 to 5, which
  // sums the serial at 0 to 3, so the real order is serial, inner, all.
  ASSERT_TRUE(ReadTemplate(R"({"fields": [
    {"name": "all", "memory": "eeprom", "offset": 8, "type": "u16le", "source": {"crc16-ccitt": {"from": 0, "to": 8}}},
    {"name": "inner", "memory": "eeprom", "offset": 4, "type": "u16le", "source": {"crc16-ccitt": {"from": 0, "to": 4}}},
    {"name": "serial", "memory": "eeprom", "offset": 0, "type": "u32le", "source": {"value": 1042}}]})",
                           PageSizes, sums, reason)) << reason;
  TFirmwareImage summed = Image(32);
  // A null pages pointer skips the list of touched pages.
  ASSERT_TRUE(ApplyTemplate(sums, {{"serial", "1042"}}, summed, nullptr, reason)) << reason;
  const uint8_t* e = summed[tmEeprom].Data.Data();
  EXPECT_EQ(e[4] | e[5] << 8, Crc16Ccitt(e, 4));
  // Had "all" been made before "inner", it would cover bytes that inner later overwrote, and this
  // check would fail.
  EXPECT_EQ(e[8] | e[9] << 8, Crc16Ccitt(e, 8)) << "over the inner checksum's final bytes";

  // A value its field cannot hold: refused with the field's name.
  TFirmwareImage image = Image(96);
  // A copy, so only the label differs from the accepted values: 15 characters against the field's
  // 12.
  auto wrong = values;
  wrong["label"] = "KV-0000001042-X";
  EXPECT_FALSE(ApplyTemplate(t, wrong, image, nullptr, reason));
  EXPECT_EQ(reason, "the field label: 'KV-0000001042-X' is 15 characters; the field holds 12");
}

#ifndef _WIN32
// A program's value: one value or one JSON object printed, its port and the
// fields before it in its arguments; refused with why when it prints bad
// JSON, ends with a failure, cannot start, or runs past its time (killed then).
TEST(ProvisionSources, AProgramsValueOrWhyNot) {
  // Serial is a fixed 1042 placed before calibration, so the command may name {serial};
  // calibration is 24 ASCII bytes at offset 4, taken from the program's output.
  const auto templateOf = [](std::vector<std::string> command, uint32_t timeoutMs) {
    TTemplate t;
    TField serial = FieldOf(ftU32le, 4);
    serial.Name = "serial";
    serial.Source.Kind = skValue;
    serial.Source.Value = "1042";
    TField measured = FieldOf(ftAscii, 24);
    measured.Name = "calibration";
    measured.Offset = 4;
    measured.Source.Kind = skCommand;
    measured.Source.Command = std::move(command);
    measured.Source.TimeoutMs = timeoutMs;
    t.Fields = {serial, measured};
    return t;
  };
  struct TCase {
    std::string Script;
    const char* Value;   // nullptr: refused
    const char* Reason;  // what the refusal says
  } cases[] = {
      {"echo 0102030405060708", "0102030405060708", ""},
      {"echo \"$1 $2\"", "/dev/ttyUSB9 1042", ""},
      // Braces in a program's arguments are doubled: single ones name fields.
      {"printf '{{\"calibration\": \"c-7\", \"other\": 1}}'", "c-7", ""},
      {"echo '{{\"gain\": 12}}'", "12", ""},
      {"echo '{{\"calibration\": '", nullptr, "sh printed no JSON object or value: '{\"calibration\":'"},
      {"echo '{{\"a\": 1, \"b\": 2}}'", nullptr, "sh printed an object without \"calibration\""},
      {"echo 1; exit 3", nullptr, "sh ended with status 3"},
      {"true", nullptr, "sh printed nothing"},
      {"sleep 20", nullptr, "sh did not end within 300 ms and was stopped"},
  };
  for (const TCase& c : cases) {
    // With sh -c, the word after the script becomes $0, so refusals name "sh"; {port} and {serial}
    // become $1 and $2, and echo "$1 $2" prints "/dev/ttyUSB9 1042".
    const TTemplate t = templateOf({"sh", "-c", c.Script, "sh", "{port}", "{serial}"}, 300);
    // No store is given; neither field here is a counter or a list.
    TValueMaker maker(t, nullptr, RunProgram, nullptr);
    std::string reason;
    ASSERT_TRUE(maker.Load(reason));
    TBoardRequest request;
    request.Port = "/dev/ttyUSB9";
    TBoardValues values;
    const auto start = std::chrono::steady_clock::now();
    // Make fills values and returns vrMade, or returns vrFailed with a reason that starts with the
    // field's name.
    const TValuesResult made = maker.Make(request, values, reason);
    // Five seconds is far past the 300 ms limit, so "sleep 20" passes only if it is stopped, not
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.Script << ": killed at its time";
    if (c.Value) {
      EXPECT_EQ(made, vrMade) << c.Script << ": " << reason;
      EXPECT_EQ(values.Values["calibration"], c.Value) << c.Script;
    } else {
      EXPECT_EQ(made, vrFailed) << c.Script;
      EXPECT_EQ(reason, std::string("the field calibration: ") + c.Reason) << c.Script;
    }
  }
  // A program that cannot start is refused at Make, with the system's error text after its path.
  TValueMaker missing(templateOf({"/nonexistent/measure"}, 1000), nullptr, RunProgram, nullptr);
  TBoardValues values;
  std::string reason;
  EXPECT_EQ(missing.Make({}, values, reason), vrFailed);
  EXPECT_EQ(reason, "the field calibration: cannot start /nonexistent/measure: No such file or directory");
}
#endif

// A list's rows are handed out once, in order, through the store: two
// fields of one list take the same row; a list that has run out says so.
TEST(ProvisionSources, AListsRowsAreHandedOutOnceInOrder) {
  // Each list and store file lives under a fresh temporary directory.
  test::TTempDir dir;
  // As a spreadsheet saves "CSV UTF-8": a byte-order mark, CRLF, quotes.
  std::ofstream(dir.File("keys.csv"), std::ios::binary)
      << "\xEF\xBB\xBFmac,key\r\n70:B3:D5:00:10:00,k0\r\n\"70:B3:D5:00:10:01\",\"k,1\"\r\n";
  TTemplate t;
  // Both fields read the same file, each taking the column named after it, so one row feeds both;
  // key is 8 ASCII bytes at offset 8.
  TField mac = FieldOf(ftMac, 6), key = FieldOf(ftAscii, 8);
  mac.Name = "mac";
  key.Name = "key";
  key.Offset = 8;
  // A secret value is shown only by its hash, checked through ValuesLine below.
  key.Secret = true;
  for (TField* f : {&mac, &key}) {
    f->Source.Kind = skList;
    f->Source.ListFile = dir.File("keys.csv");
    f->Source.Column = f->Name;
  }
  t.Fields = {mac, key};
  std::string reason;
  TStoreOptions options;
  options.Spool = dir.File("spool.db");
  // The store records which rows have gone out, so a row is not handed out twice.
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(dir.File("line.db"), options, reason);
  ASSERT_NE(store, nullptr) << reason;
  TValueMaker maker(t, store.get(), RunProgram, nullptr);
  ASSERT_TRUE(maker.Load(reason)) << reason;
  TBoardValues values;
  for (const char* want : {"70:B3:D5:00:10:00 k0", "70:B3:D5:00:10:01 k,1"}) {
    TBoardRequest request;
    // Each board claims under its own record id, so each Make takes the next row: first 00 with
    // k0, then 01 with the quoted "k,1".
    request.Claim = {"record-" + std::string(want), "", "test/1"};
    ASSERT_EQ(maker.Make(request, values, reason), vrMade) << reason;
    EXPECT_EQ(values.Values["mac"] + " " + values.Values["key"], want);
  }
  // The secret's shown text is "sha256:" (7 characters) followed by 8 more, 15 in all; substr(7)
  // takes the part after the prefix.
  const auto shown = ShownValues(t, values.Values);
  EXPECT_EQ(ValuesLine(shown), "Mac 70:B3:D5:00:10:01, key sha256:" +
                                   shown[1].second.substr(7) + ".") << "a secret is shown by its hash";
  EXPECT_EQ(shown[1].second.size(), 15u);
  // Both rows are out, so a third board gets vrNoneLeft and the count handed out, not a failure.
  EXPECT_EQ(maker.Make({}, values, reason), vrNoneLeft);
  EXPECT_EQ(reason, "the list " + dir.File("keys.csv") + " has no rows left (2 handed out)");
  // The header has no "pin", so Load refuses before any row could be taken.
  t.Fields[1].Source.Column = "pin";
  TValueMaker wrong(t, store.get(), RunProgram, nullptr);
  EXPECT_FALSE(wrong.Load(reason));
  EXPECT_EQ(reason, "the field key's list " + dir.File("keys.csv") + " has no column pin");
  // Every row judged before any is handed out: one its field cannot hold
  // refuses the list.
  std::ofstream(dir.File("bad.csv")) << "mac\n70:B3:D5:00:10:00\n70:B3:D5:00:10\n";
  // Row numbers count the header as row 1, so the five-byte MAC is row 3; the good row 2 is not
  // handed out either.
  t.Fields = {mac};
  t.Fields[0].Source.ListFile = dir.File("bad.csv");
  TValueMaker bad(t, store.get(), RunProgram, nullptr);
  EXPECT_FALSE(bad.Load(reason));
  EXPECT_EQ(reason, "the field mac's list " + dir.File("bad.csv") + ", row 3: '70:B3:D5:00:10' is no MAC address (70:B3:D5:00:10:2A)");
}

// A counter's step reaches the store through the value maker: 1000, 1004,
// 1008, and a MAC counter's likewise.
TEST(ProvisionSources, ACountersStepIsKept) {
  test::TTempDir dir;
  TTemplate t;
  std::string reason;
  // The MAC step is given as text, "0x10"; the serial counter has no end, so its u32le bytes bound
  // it.
  ASSERT_TRUE(ReadTemplate(R"({"fields": [
    {"name": "serial", "memory": "eeprom", "offset": 0, "type": "u32le", "source": {"counter": "serial", "start": 1000, "step": 4}},
    {"name": "mac", "memory": "eeprom", "offset": 4, "type": "mac",
     "source": {"counter": "mac", "start": "70:B3:D5:00:10:00", "step": "0x10", "end": "70:B3:D5:00:1F:FF"}}]})",
                           PageSizes, t, reason)) << reason;
  TStoreOptions options;
  options.Spool = dir.File("spool.db");
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(dir.File("line.db"), options, reason);
  ASSERT_NE(store, nullptr) << reason;
  TValueMaker maker(t, store.get(), RunProgram, nullptr);
  ASSERT_TRUE(maker.Load(reason)) << reason;
  std::string made;
  for (int board = 0; board < 3; ++board) {
    TBoardRequest request;
    // A fresh record id per board, so each Make advances both counters once.
    request.Claim = {NewRecordId(), "", "test/1"};
    TBoardValues values;
    ASSERT_EQ(maker.Make(request, values, reason), vrMade) << reason;
    made += values.Values["serial"] + " " + values.Values["mac"] + "; ";
  }
  // Serial steps by 4, and the MAC adds 0x10 to its number: the last byte runs 00, 10, 20.
  EXPECT_EQ(made, "1000 70:B3:D5:00:10:00; 1004 70:B3:D5:00:10:10; 1008 70:B3:D5:00:10:20; ");
}

}  // namespace
}  // namespace kelvo::provision
