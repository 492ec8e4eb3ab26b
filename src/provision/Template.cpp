#include "provision/Template.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/Text.h"
#include "provision/Encoding.h"

namespace kelvo::provision {

namespace {

using TJson = nlohmann::json;

// A template that cannot be taken: the reason, naming the field.
class EBadTemplate : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Refuse(const std::string& field, const std::string& why) {
  throw EBadTemplate((field.empty() ? "the template " : "the field " + field + " ") + why);
}

struct TTypeLayout {
  const char* Name;
  TFieldType Type;
  uint32_t Size;  // 0: given by length
};

constexpr TTypeLayout Types[] = {{"u8", ftU8, 1},       {"u16le", ftU16le, 2}, {"u16be", ftU16be, 2}, {"u32le", ftU32le, 4},
                               {"u32be", ftU32be, 4}, {"u64le", ftU64le, 8}, {"u64be", ftU64be, 8}, {"bcd", ftBcd, 0},
                               {"ascii", ftAscii, 0}, {"hex", ftHex, 0},     {"bytes", ftBytes, 0}, {"mac", ftMac, 6}};

TTargetMemory MemoryNamed(const std::string& field, const std::string& name) {
  for (const TTargetMemory memory : TargetMemories)
    if (name == MemoryNames(memory).Key) return memory;
  Refuse(field, "names no memory '" + name + "' (flash, eeprom or flash_rbf)");
}

uint64_t Number(const std::string& field, const TJson& value, const char* what) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  uint64_t number = 0;
  if (value.is_string() && ParseNumber(value.get<std::string>(), number)) return number;
  Refuse(field, std::string("has no number for ") + what);
}

// A counter's bound: a number, or for a MAC counter an address.
uint64_t CounterBound(const TField& field, const TJson& value, const char* what) {
  if (field.Type != ftMac) return Number(field.Name, value, what);
  uint64_t address = 0;
  std::string reason;
  if (!value.is_string() || !ParseMac(value.get<std::string>(), address, reason))
    Refuse(field.Name, std::string("has no MAC address for ") + what + " (70:B3:D5:00:10:00)");
  return address;
}

void ReadCounter(TField& field, const TJson& counter) {
  TSource& s = field.Source;
  s.Kind = skCounter;
  s.Counter = counter.value("counter", std::string());
  if (s.Counter.empty()) Refuse(field.Name, "has a counter with no name");
  if (!counter.contains("start")) Refuse(field.Name, "has a counter with no start");
  s.Start = CounterBound(field, counter["start"], "its counter's start");
  if (counter.contains("step")) s.Step = Number(field.Name, counter["step"], "its counter's step");
  s.End = counter.contains("end") ? CounterBound(field, counter["end"], "its counter's end")
                                  : (field.Type == ftMac ? 0xFFFFFFFFFFFFull : UINT64_MAX);
  if (s.Step == 0) Refuse(field.Name, "has a counter whose step is 0");
  if (s.End < s.Start) Refuse(field.Name, "has a counter that ends before it starts");
}

void ReadChecksum(TField& field, TSourceKind kind, const TJson& range) {
  TSource& s = field.Source;
  s.Kind = kind;
  if (!range.is_object()) Refuse(field.Name, "has a checksum with no range");
  s.SumMemory = MemoryNamed(field.Name, range.value("memory", std::string(MemoryNames(field.Memory).Key)));
  s.From = static_cast<uint32_t>(Number(field.Name, range.value("from", TJson(0)), "its checksum's from"));
  s.To = static_cast<uint32_t>(Number(field.Name, range.value("to", TJson()), "its checksum's to"));
  if (s.To <= s.From) Refuse(field.Name, "has a checksum over no bytes (to is not past from)");
  // The sum cannot cover itself: its bytes would change what it sums.
  if (s.SumMemory == field.Memory && s.From < field.Offset + field.Length && field.Offset < s.To)
    Refuse(field.Name, "sums a range that holds the checksum itself");
}

void ReadList(TField& field, const TJson& source) {
  TSource& s = field.Source;
  s.Kind = skList;
  s.ListFile = source.value("list", std::string());
  s.Column = source.value("column", std::string());
  if (s.ListFile.empty() || s.Column.empty()) Refuse(field.Name, "has a list with no file or no column");
}

void ReadCommand(TField& field, const TJson& source) {
  TSource& s = field.Source;
  s.Kind = skCommand;
  const TJson& command = source["command"];
  if (!command.is_array() || command.empty()) Refuse(field.Name, "has a command that is no list of words");
  for (const TJson& word : command) {
    if (!word.is_string()) Refuse(field.Name, "has a command word that is no text");
    s.Command.push_back(word.get<std::string>());
  }
  s.TimeoutMs = static_cast<uint32_t>(Number(field.Name, source.value("timeout_ms", TJson(10000)), "timeout_ms"));
}

void ReadSource(TField& field, const TJson& source) {
  if (!source.is_object() || source.size() < 1) Refuse(field.Name, "has no source");
  TSource& s = field.Source;
  if (source.contains("counter")) return ReadCounter(field, source);
  if (source.contains("crc16-ccitt")) return ReadChecksum(field, skCrc16, source["crc16-ccitt"]);
  if (source.contains("crc32")) return ReadChecksum(field, skCrc32, source["crc32"]);
  if (source.contains("sum8")) return ReadChecksum(field, skSum8, source["sum8"]);
  if (source.contains("list")) {
    ReadList(field, source);
  } else if (source.contains("format")) {
    s.Kind = skFormat;
    s.Format = source.value("format", std::string());
  } else if (source.contains("command")) {
    ReadCommand(field, source);
  } else if (source.contains("value")) {
    s.Kind = skValue;
    const TJson& value = source["value"];
    s.Value = value.is_string() ? value.get<std::string>() : value.dump();
  } else {
    Refuse(field.Name, "has a source of no known kind (counter, list, format, command, value, a checksum)");
  }
}

void ReadType(TField& field, const TJson& entry) {
  const std::string type = entry.value("type", std::string());
  const auto* found = std::find_if(std::begin(Types), std::end(Types), [&](const TTypeLayout& t) { return type == t.Name; });
  if (found == std::end(Types)) Refuse(field.Name, "has no known type '" + type + "'");
  field.Type = found->Type;
  if (found->Size) {
    field.Length = found->Size;
    if (entry.contains("length") && Number(field.Name, entry["length"], "length") != found->Size)
      Refuse(field.Name, Format("is a %s of %u bytes, not another length", found->Name, found->Size));
    return;
  }
  if (!entry.contains("length")) Refuse(field.Name, std::string("is a ") + found->Name + " with no length");
  const uint64_t length = Number(field.Name, entry["length"], "length");
  if (length == 0 || length > 65536) Refuse(field.Name, "has a length outside 1 to 65536");
  field.Length = static_cast<uint32_t>(length);
}

TField ReadField(const TJson& entry) {
  if (!entry.is_object()) Refuse("", "has a field that is no object");
  TField field;
  field.Name = entry.value("name", std::string());
  if (field.Name.empty()) Refuse("", "has a field with no name");
  field.Memory = MemoryNamed(field.Name, entry.value("memory", std::string()));
  if (!entry.contains("offset")) Refuse(field.Name, "has no offset");
  field.Offset = static_cast<uint32_t>(std::min<uint64_t>(Number(field.Name, entry["offset"], "offset"), UINT32_MAX));
  ReadType(field, entry);
  field.Secret = entry.value("secret", false);
  if (entry.contains("source")) ReadSource(field, entry["source"]);
  else Refuse(field.Name, "has no source");
  return field;
}

// A field inside its memory, a checksum a number over bytes there are, a
// format made of fields there are.
void JudgeField(const TTemplate& t, const TField& f, const std::array<uint32_t, TargetMemoryCount>& pageSizes) {
  const uint64_t limit = MemoryLimit(pageSizes[f.Memory]);
  if (static_cast<uint64_t>(f.Offset) + f.Length > limit)
    Refuse(f.Name, Format("falls outside %s (%u bytes at %u; it holds %llu)", MemoryNames(f.Memory).Label, f.Length,
                          f.Offset, static_cast<unsigned long long>(limit)));
  const bool sum = f.Source.Kind >= skCrc16;
  if (sum && f.Type > ftU64be)
    Refuse(f.Name, "is a checksum, so its type is a number (u8 to u64be), not " + std::string(TypeName(f.Type)));
  if (sum && f.Source.To > MemoryLimit(pageSizes[f.Source.SumMemory]))
    Refuse(f.Name, "sums bytes outside " + std::string(MemoryNames(f.Source.SumMemory).Label));
  if (f.Source.Kind != skFormat) return;
  for (const std::string& name : FormatNames(f.Source.Format))
    if (std::none_of(t.Fields.begin(), t.Fields.end(), [&](const TField& g) { return g.Name == name; }))
      Refuse(f.Name, "is made from a field there is not: " + name);
}

// Every field judged, on bytes of its own, its name once.
void Judge(const TTemplate& t, const std::array<uint32_t, TargetMemoryCount>& pageSizes) {
  for (size_t i = 0; i < t.Fields.size(); ++i) {
    const TField& f = t.Fields[i];
    JudgeField(t, f, pageSizes);
    for (size_t k = 0; k < i; ++k) {
      const TField& g = t.Fields[k];
      if (g.Name == f.Name) Refuse(f.Name, "is named twice");
      if (g.Memory == f.Memory && f.Offset < g.Offset + g.Length && g.Offset < f.Offset + f.Length)
        Refuse(f.Name, "overlaps the field " + g.Name);
    }
  }
}

}  // namespace

bool TTemplate::NeedsStore() const {
  return std::any_of(Fields.begin(), Fields.end(),
                     [](const TField& f) { return f.Source.Kind == skCounter || f.Source.Kind == skList; });
}

uint64_t MemoryLimit(uint32_t pageSize) { return static_cast<uint64_t>(pageSize) * 65536; }

const char* TypeName(TFieldType type) {
  for (const TTypeLayout& t : Types)
    if (t.Type == type) return t.Name;
  return "?";
}

bool ReadTemplate(const std::string& text, const std::array<uint32_t, TargetMemoryCount>& pageSizes,
                  TTemplate& result, std::string& reason) {
  try {
    const TJson json = TJson::parse(text);
    if (!json.is_object() || !json.contains("fields") || !json["fields"].is_array())
      Refuse("", "has no list of fields (\"fields\": [...])");
    TTemplate t;
    for (const TJson& entry : json["fields"]) t.Fields.push_back(ReadField(entry));
    if (t.Fields.empty()) Refuse("", "has no fields");
    Judge(t, pageSizes);
    result = std::move(t);
    return true;
  } catch (const EBadTemplate& e) {
    reason = e.what();
  } catch (const nlohmann::json::exception& e) {
    reason = std::string("the template is no JSON: ") + e.what();
  }
  return false;
}

}  // namespace kelvo::provision
