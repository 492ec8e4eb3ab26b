#pragma once
// A field's value, as text, laid out in the bytes its type says; the
// checksums a template can write; MAC addresses; and the format source's
// text built from other fields.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "provision/Template.h"

namespace kelvo::provision {

// "70:B3:D5:00:10:2A" (or with -, or 12 hexadecimal digits) as a 48-bit
// number, and back in the first form.
bool ParseMac(const std::string& text, uint64_t& address, std::string& reason);
std::string MacText(uint64_t address);

// A counter's value as its field's value text: an address for a MAC, else
// the number in decimal.
std::string CounterText(const TField& field, uint64_t value);

// value laid out as field's bytes (field.Length of them); false with the
// reason (a value too long, not a number, not of the type).
bool Encode(const TField& field, const std::string& value, std::vector<uint8_t>& bytes, std::string& reason);

// field's bytes read back as its value text: a number in decimal, BCD's
// digits (no zeros before), ASCII up to its first 0x00, hex and bytes as
// hexadecimal digits, a MAC address.
std::string Decode(const TField& field, const std::vector<uint8_t>& bytes);

// CRC-16/CCITT-FALSE: polynomial 0x1021, 0xFFFF first, no reflection, no
// final XOR ("123456789" gives 0x29B1).
uint16_t Crc16Ccitt(const uint8_t* data, size_t size);
// The low byte of the bytes' sum.
uint8_t Sum8(const uint8_t* data, size_t size);

// The fields a format names ("KV-{serial:06}" names serial), and the text it
// makes from their values: {NAME}, {NAME:N} (at least N wide, spaces first),
// {NAME:0N} (zeros first); {{ and }} for braces.
std::vector<std::string> FormatNames(const std::string& format);
bool FormatText(const std::string& format, const std::map<std::string, std::string>& values, std::string& text,
                std::string& reason);

}  // namespace kelvo::provision
