/*
 * Turns a field's value text into the bytes its type lays out, and reads bytes back as text. It
 * also parses and prints MAC addresses, computes the CRC-16 and 8-bit sum a template can write,
 * and fills a format's {NAME} placeholders from other fields' value texts. Encode picks an encoder
 * by the field's type; each one checks the text and its length against field.Length and explains
 * any refusal in reason. Decode mirrors it. Any type not named in the switches goes to the integer
 * coder, which takes its byte order from the three *be types.
 */
#include "provision/Encoding.h"

#include <algorithm>
#include <cctype>

#include "base/Text.h"

namespace kelvo::provision {

namespace {

// The value of one hexadecimal digit in either case, or -1: 'B' and 'b' both give 11.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// Hexadecimal text as bytes (spaces and colons between bytes allowed).
bool HexBytes(const std::string& text, std::vector<uint8_t>& bytes) {
  // Spaces and colons are dropped anywhere, so "0A:1B", "0A 1B" and "0A1B" read alike; a 0x prefix
  // is removed only after that.
  std::string digits;
  for (const char c : text)
    if (c != ' ' && c != ':') digits += c;
  if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
  // An odd digit count cannot make whole bytes: "ABC" is refused.
  if (digits.empty() || digits.size() % 2) return false;
  bytes.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int high = HexDigit(digits[i]), low = HexDigit(digits[i + 1]);
    if (high < 0 || low < 0) return false;
    // For example, "7F" gives 7 * 16 + 15 = 127.
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

// A JSON array of byte values ("[1, 2, 255]") as bytes.
bool ArrayBytes(const std::string& text, std::vector<uint8_t>& bytes) {
  // Characters gather into an item, with spaces dropped, until a comma or the closing bracket ends
  // it; each item must be a number of at most 255.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  bytes.clear();
  std::string item;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != ',' && text[i] != ']') {
      if (text[i] != ' ') item += text[i];
      continue;
    }
    uint64_t value = 0;
    // An empty item at the closing bracket with nothing read yet is the empty list "[]", which
    // gives no bytes and succeeds.
    if (item.empty() && text[i] == ']' && bytes.empty()) return true;
    if (!ParseNumber(item, value) || value > 255) return false;
    bytes.push_back(static_cast<uint8_t>(value));
    item.clear();
  }
  return true;
}

bool EncodeNumber(const TField& field, const std::string& value, std::vector<uint8_t>& bytes, std::string& reason) {
  uint64_t number = 0;
  if (!ParseNumber(value, number)) {
    reason = "'" + value + "' is no number";
    return false;
  }
  const uint32_t size = field.Length;
  // A field of fewer than 8 bytes takes only numbers below 2^(8*size): for a 2-byte field, 65536
  // >> 16 is 1, so it is refused. Sizes of 8 and more skip the test, because a shift of 64 bits or
  // more is undefined.
  if (size < 8 && number >> (8 * size)) {
    reason = Format("%s does not fit a %s", value.c_str(), TypeName(field.Type));
    return false;
  }
  const bool big = field.Type == ftU16be || field.Type == ftU32be || field.Type == ftU64be;
  bytes.assign(size, 0);
  // Byte i carries bits 8i to 8i+7; the big-endian types store them mirrored, so 0x1234 in a
  // 2-byte field gives 12 34 big-endian and 34 12 otherwise.
  for (uint32_t i = 0; i < size; ++i) bytes[big ? size - 1 - i : i] = static_cast<uint8_t>(number >> (8 * i));
  return true;
}

bool EncodeBcd(const TField& field, const std::string& value, std::vector<uint8_t>& bytes, std::string& reason) {
  const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  // Each byte of the field holds two digits, so a 3-byte field takes up to 6 digits.
  if (!digits || value.size() > 2u * field.Length) {
    reason = digits ? Format("%s has %u digits; %u bytes of BCD hold %u", value.c_str(), static_cast<unsigned>(value.size()), field.Length,
                             2 * field.Length)
                    : "'" + value + "' is no decimal number for BCD";
    return false;
  }
  // Two digits a byte, the most significant first, zeros before.
  const std::string padded = std::string(2 * field.Length - value.size(), '0') + value;
  bytes.clear();
  // For example, "1234" in a 3-byte field pads to "001234" and gives 00 12 34.
  for (size_t i = 0; i < padded.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>((padded[i] - '0') << 4 | (padded[i + 1] - '0')));
  return true;
}

bool EncodeAscii(const TField& field, const std::string& value, std::vector<uint8_t>& bytes, std::string& reason) {
  // Only 0x20 to 0x7E pass.
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      reason = "'" + value + "' is not all printable ASCII";
      return false;
    }
  if (value.size() > field.Length) {
    reason = Format("'%s' is %u characters; the field holds %u", value.c_str(), static_cast<unsigned>(value.size()),
                    field.Length);
    return false;
  }
  bytes.assign(value.begin(), value.end());
  // A shorter value is filled out with 0x00 bytes; Decode stops at the first of them.
  bytes.resize(field.Length, 0x00);
  return true;
}

bool EncodeBytes(const TField& field, const std::string& value, std::vector<uint8_t>& bytes, std::string& reason) {
  // A bytes field tries the JSON list first and then hex text; a hex field takes only hex. Either
  // way the count must equal the field's length.
  const bool read = field.Type == ftBytes ? ArrayBytes(value, bytes) || HexBytes(value, bytes) : HexBytes(value, bytes);
  if (!read) {
    reason = "'" + value + "' is no " + (field.Type == ftBytes ? "list of bytes or " : "") + "hexadecimal text";
    return false;
  }
  if (bytes.size() != field.Length) {
    reason = Format("'%s' is %u bytes; the field holds %u", value.c_str(), static_cast<unsigned>(bytes.size()),
                    field.Length);
    return false;
  }
  return true;
}

}  // namespace

bool ParseMac(const std::string& text, uint64_t& address, std::string& reason) {
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool separator = text[i] == ':' || text[i] == '-';
    // A separator counts only in a 17-character text, at positions 2, 5, 8 and so on; any other
    // separator stops the scan, leaving fewer than 12 digits. Twelve digits with no separators
    // also pass.
    if (separator && (i % 3 != 2 || text.size() != 17)) break;
    if (!separator) digits += text[i];
  }
  std::vector<uint8_t> bytes;
  if (digits.size() != 12 || !HexBytes(digits, bytes)) {
    reason = "'" + text + "' is no MAC address (70:B3:D5:00:10:2A)";
    return false;
  }
  address = 0;
  // The first byte ends up most significant: 70:B3:D5:00:10:2A gives 0x70B3D500102A.
  for (const uint8_t b : bytes) address = address << 8 | b;
  return true;
}

// Prints the low 48 bits as six upper-case pairs, the highest first; any higher bits are ignored.
std::string MacText(uint64_t a) {
  return Format("%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>(a >> 40 & 0xFF),
                static_cast<unsigned>(a >> 32 & 0xFF), static_cast<unsigned>(a >> 24 & 0xFF),
                static_cast<unsigned>(a >> 16 & 0xFF), static_cast<unsigned>(a >> 8 & 0xFF),
                static_cast<unsigned>(a & 0xFF));
}

std::string CounterText(const TField& field, uint64_t value) {
  return field.Type == ftMac ? MacText(value) : std::to_string(value);
}

namespace {

std::string DecodeNumber(const TField& field, const std::vector<uint8_t>& bytes) {
  const bool big = field.Type == ftU16be || field.Type == ftU32be || field.Type == ftU64be;
  uint64_t number = 0;
  // Mirrors EncodeNumber: the bytes 34 12 in a little-endian field read as 0x1234, that is 4660.
  for (size_t i = 0; i < bytes.size(); ++i) number |= static_cast<uint64_t>(bytes[big ? bytes.size() - 1 - i : i]) << (8 * i);
  return std::to_string(number);
}

std::string DecodeBcd(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Each nibble prints as one hexadecimal digit; leading zeros are then cut, so 00 12 34 gives
  // "1234" and all zeros give "0".
  for (const uint8_t b : bytes) text += Format("%X%X", b >> 4, b & 0x0F);
  const size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace

std::string Decode(const TField& field, const std::vector<uint8_t>& bytes) {
  std::string text;
  switch (field.Type) {
    case ftBcd: return DecodeBcd(bytes);
    case ftAscii:
      // The text up to the first 0x00, or the whole field when it has none.
      text.assign(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
      return text;
    case ftHex:
    case ftBytes:
      for (const uint8_t b : bytes) text += Format("%02X", b);
      return text;
    case ftMac: {
      uint64_t address = 0;
      // Only the first six bytes count; fewer of them give a smaller number, which prints with
      // leading 00 pairs.
      for (size_t i = 0; i < 6 && i < bytes.size(); ++i) address = address << 8 | bytes[i];
      return MacText(address);
    }
    default: return DecodeNumber(field, bytes);
  }
}

bool Encode(const TField& field, const std::string& value, std::vector<uint8_t>& bytes, std::string& reason) {
  switch (field.Type) {
    case ftBcd: return EncodeBcd(field, value, bytes, reason);
    case ftAscii: return EncodeAscii(field, value, bytes, reason);
    case ftHex:
    case ftBytes: return EncodeBytes(field, value, bytes, reason);
    case ftMac: {
      uint64_t address = 0;
      if (!ParseMac(value, address, reason)) return false;
      bytes.clear();
      // The address's six bytes, the most significant first, undoing ParseMac.
      for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(address >> shift));
      return true;
    }
    default: return EncodeNumber(field, value, bytes, reason);
  }
}

uint16_t Crc16Ccitt(const uint8_t* data, size_t size) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    // Each byte goes into the high half; then eight shifts follow, each XORing the polynomial in
    // when the top bit falls out.
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

uint8_t Sum8(const uint8_t* data, size_t size) {
  uint8_t sum = 0;
  // The sum wraps modulo 256: 0xFF plus 0x02 gives 0x01.
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

std::vector<std::string> FormatNames(const std::string& format) {
  std::vector<std::string> names;
  for (size_t i = 0; i < format.size(); ++i) {
    // A doubled brace is a literal and is skipped along with its partner, so "{{x}}" names
    // nothing.
    if (format.compare(i, 2, "{{") == 0 || format.compare(i, 2, "}}") == 0) {
      ++i;
      continue;
    }
    if (format[i] != '{') continue;
    const size_t end = format.find('}', i);
    // An unclosed brace ends the scan and names nothing more.
    if (end == std::string::npos) break;
    const std::string inside = format.substr(i + 1, end - i - 1);
    // The name is whatever stands before a colon: "{serial:06}" names serial.
    names.push_back(inside.substr(0, inside.find(':')));
    i = end;
  }
  return names;
}

namespace {

// One {NAME...} of a format (inside the braces) added to text.
bool Placeholder(const std::string& inside, const std::map<std::string, std::string>& values, std::string& text,
                 std::string& reason) {
  // Without a colon, the whole inside is the name and the width is empty.
  const size_t colon = inside.find(':');
  const auto value = values.find(inside.substr(0, colon));
  if (value == values.end()) {
    reason = "the format names " + inside.substr(0, colon) + ", which has no value yet";
    return false;
  }
  const std::string width = colon == std::string::npos ? std::string() : inside.substr(colon + 1);
  uint64_t wide = 0;
  if (!width.empty() && (!ParseNumber(width, wide) || wide > 64)) {
    reason = "the format's width '" + width + "' is no number up to 64";
    return false;
  }
  // A leading 0 in the width pads with zeros: serial "42" with :06 gives "000042", and with :6
  // gives "    42". A value wider than the width is kept whole.
  const char fill = !width.empty() && width[0] == '0' ? '0' : ' ';
  text += std::string(wide > value->second.size() ? wide - value->second.size() : 0, fill) + value->second;
  return true;
}

}  // namespace

bool FormatText(const std::string& format, const std::map<std::string, std::string>& values, std::string& text,
                std::string& reason) {
  text.clear();
  for (size_t i = 0; i < format.size(); ++i) {
    // A doubled brace writes one brace and skips its partner.
    if (format.compare(i, 2, "{{") == 0 || format.compare(i, 2, "}}") == 0) {
      text += format[i++];
      continue;
    }
    const size_t end = format[i] == '{' ? format.find('}', i) : std::string::npos;
    // A lone closing brace, or an opening one with no closing brace after it, is copied as it
    // stands.
    if (end == std::string::npos) {
      text += format[i];
      continue;
    }
    // The first placeholder whose name has no value, or whose width is bad, stops the whole text,
    // with reason set.
    if (!Placeholder(format.substr(i + 1, end - i - 1), values, text, reason)) return false;
    i = end;
  }
  return true;
}

}  // namespace kelvo::provision
