#pragma once
// A provisioning template: the fields each board gets of its own (a serial
// number, an address, a label, calibration, a checksum), each at an offset of
// one of the device's memories, with a type (how its value is laid out in
// bytes) and a source (where its value comes from). Read and judged whole
// before any port is opened: a field outside its memory, or one that
// overlaps another, is refused with its name.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/TargetMemory.h"

namespace kelvo::provision {

enum TFieldType : uint8_t { ftU8, ftU16le, ftU16be, ftU32le, ftU32be, ftU64le, ftU64be, ftBcd, ftAscii, ftHex, ftBytes, ftMac };

enum TSourceKind : uint8_t { skCounter, skList, skFormat, skCommand, skValue, skCrc16, skCrc32, skSum8 };

struct TSource {
  TSourceKind Kind = skValue;
  std::string Counter;                // a counter's name
  uint64_t Start = 0, Step = 1, End = UINT64_MAX;  // a counter's range (a MAC counter's as 48-bit numbers)
  std::string ListFile, Column;       // a list: a CSV file and its column
  std::string Format;                 // a text built from other fields: "KV-{serial:06}"
  std::vector<std::string> Command;   // a program and its arguments ("{port}" and "{NAME}" filled in)
  uint32_t TimeoutMs = 10000;
  std::string Value;                  // a fixed value (--set NAME=VALUE gives one too)
  TTargetMemory SumMemory = tmEeprom;  // a checksum's range: its memory, from and to (not included)
  uint32_t From = 0, To = 0;
};

struct TField {
  std::string Name;
  TTargetMemory Memory = tmEeprom;
  uint32_t Offset = 0;
  TFieldType Type = ftU8;
  uint32_t Length = 0;  // its bytes (given for bcd, ascii, hex, bytes; the type's own otherwise)
  TSource Source;
  bool Secret = false;  // recorded and logged only as the start of its SHA-256
};

struct TTemplate {
  std::vector<TField> Fields;
  // Whether a field's value comes from the records store (a counter, a list).
  bool NeedsStore() const;
};

// The most bytes a memory can hold: its page size times the pages a frame
// can name.
uint64_t MemoryLimit(uint32_t pageSize);

// The template in text (JSON), read and judged; false with the reason, which
// names the field. pageSizes: each memory's page size from the file (0: no
// section), for the memory's limit.
bool ReadTemplate(const std::string& text, const std::array<uint32_t, TargetMemoryCount>& pageSizes,
                  TTemplate& result, std::string& reason);

// The checksums in the order they are made: each after every checksum whose
// bytes its range holds, else in the template's order. false, with the
// name of one, when checksums sum each other in a ring.
bool ChecksumOrder(const TTemplate& t, std::vector<const TField*>& order, std::string& cycle);

// The names a template knows for its types and sources, for messages.
const char* TypeName(TFieldType type);

}  // namespace kelvo::provision
