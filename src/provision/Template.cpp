/*
 * Reads a provisioning template from JSON into a TTemplate and checks it as a whole before
 * returning it. ReadTemplate parses the text and turns each entry of "fields" into a TField
 * through ReadField: name, memory, offset, then ReadType, then ReadSource with its per-kind
 * helpers. Judge then checks names, overlaps, limits, references and checksum order. Any broken
 * rule throws EBadTemplate from Refuse, which ReadTemplate catches and turns into its reason.
 * ChecksumOrder, which Judge uses only to refuse rings, also gives the order in which checksums
 * are made.
 */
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

// The message starts with "the template " for an empty field name and "the field NAME " otherwise,
// so Refuse("serial", "has no offset") reads "the field serial has no offset". It never returns,
// and its throw is what stops the reading.
[[noreturn]] void Refuse(const std::string& field, const std::string& why) {
  throw EBadTemplate((field.empty() ? "the template " : "the field " + field + " ") + why);
}

// One row of the type table: the template's name for the type, its enum value and its fixed byte
// count.
struct TTypeLayout {
  const char* Name;
  TFieldType Type;
  uint32_t Size;  // 0: given by length
};

// ReadType searches this table by name and TypeName searches it by type. A size of 0 means the
// template must give "length". A nonzero size is taken as the length, and any other length given
// for that type is refused.
constexpr TTypeLayout Types[] = {{"u8", ftU8, 1},       {"u16le", ftU16le, 2}, {"u16be", ftU16be, 2}, {"u32le", ftU32le, 4},
                               {"u32be", ftU32be, 4}, {"u64le", ftU64le, 8}, {"u64be", ftU64be, 8}, {"bcd", ftBcd, 0},
                               {"ascii", ftAscii, 0}, {"hex", ftHex, 0},     {"bytes", ftBytes, 0}, {"mac", ftMac, 6}};

// Compares name with each memory's Key, so an empty or unknown name is refused.
TTargetMemory MemoryNamed(const std::string& field, const std::string& name) {
  for (const TTargetMemory memory : TargetMemories)
    if (name == MemoryNames(memory).Key) return memory;
  Refuse(field, "names no memory '" + name + "' (flash, eeprom or flash_rbf)");
}

// Accepts an unsigned JSON number, a signed one that is not negative, or a string that ParseNumber
// reads. Anything else, such as a negative number, a fraction or null, is refused with what named
// in the message.
uint64_t Number(const std::string& field, const TJson& value, const char* what) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  uint64_t number = 0;
  if (value.is_string() && ParseNumber(value.get<std::string>(), number)) return number;
  Refuse(field, std::string("has no number for ") + what);
}

// A number kept in 32 bits (an offset, a range's end, a time-out): one past
// them is refused, never cut to what happens to fit.
uint32_t Number32(const std::string& field, const TJson& value, const char* what) {
  const uint64_t number = Number(field, value, what);
  // For example, an offset of 4294967296 is refused with "has offset 4294967296, past 4294967295".
  if (number > UINT32_MAX) Refuse(field, Format("has %s %llu, past 4294967295", what, static_cast<unsigned long long>(number)));
  return static_cast<uint32_t>(number);
}

// The largest number a field's bytes hold, a counter's end when it gives none.
uint64_t LargestValue(const TField& field) {
  // Gives the largest number with count decimal digits, so digits(3) = 999. The guard saturates to
  // UINT64_MAX before the multiply would overflow, which first happens at the 20th digit.
  const auto digits = [](uint32_t count) {
    uint64_t largest = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (largest > (UINT64_MAX - 9) / 10) return UINT64_MAX;
      largest = largest * 10 + 9;
    }
    return largest;
  };
  switch (field.Type) {
    case ftMac: return 0xFFFFFFFFFFFFull;
    // BCD packs two decimal digits per byte, so a 3-byte bcd field ends at 999999.
    case ftBcd: return digits(2 * field.Length);
    case ftAscii: return digits(field.Length);
    case ftHex:
    case ftBytes: return UINT64_MAX;
    // Fixed-width integers take their Length from Types, so a u16 gives (1 << 16) - 1 = 65535. An
    // 8-byte field returns directly, because shifting a 64-bit value by 64 is undefined.
    default: return field.Length >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * field.Length)) - 1;
  }
}

// A counter's bound: a number, or for a MAC counter an address.
uint64_t CounterBound(const TField& field, const TJson& value, const char* what) {
  // Bounds of non-MAC counters are plain numbers. MAC bounds must be text that ParseMac reads as a
  // 48-bit number.
  if (field.Type != ftMac) return Number(field.Name, value, what);
  uint64_t address = 0;
  std::string reason;
  if (!value.is_string() || !ParseMac(value.get<std::string>(), address, reason))
    Refuse(field.Name, std::string("has no MAC address for ") + what + " (70:B3:D5:00:10:00)");
  return address;
}

// The counter name and start are required. Step keeps TSource's default of 1 unless given, and end
// defaults to the most the field's bytes hold. This depends on ReadField calling ReadType first,
// so Type and Length are already set.
void ReadCounter(TField& field, const TJson& counter) {
  TSource& s = field.Source;
  s.Kind = skCounter;
  s.Counter = counter.value("counter", std::string());
  if (s.Counter.empty()) Refuse(field.Name, "has a counter with no name");
  if (!counter.contains("start")) Refuse(field.Name, "has a counter with no start");
  s.Start = CounterBound(field, counter["start"], "its counter's start");
  if (counter.contains("step")) s.Step = Number(field.Name, counter["step"], "its counter's step");
  s.End = counter.contains("end") ? CounterBound(field, counter["end"], "its counter's end") : LargestValue(field);
  if (s.Step == 0) Refuse(field.Name, "has a counter whose step is 0");
  if (s.End < s.Start) Refuse(field.Name, "has a counter that ends before it starts");
}

// The range is an object. Its memory defaults to the field's own and "from" defaults to 0. "to"
// has no default: a null value fails Number and is refused.
void ReadChecksum(TField& field, TSourceKind kind, const TJson& range) {
  TSource& s = field.Source;
  s.Kind = kind;
  if (!range.is_object()) Refuse(field.Name, "has a checksum with no range");
  s.SumMemory = MemoryNamed(field.Name, range.value("memory", std::string(MemoryNames(field.Memory).Key)));
  s.From = Number32(field.Name, range.value("from", TJson(0)), "its checksum's from");
  s.To = Number32(field.Name, range.value("to", TJson()), "its checksum's to");
  // To is exclusive, so from 0 to 16 sums bytes 0 to 15, and from equal to to is refused.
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

// The first word becomes the program that is run and the rest its arguments. The time-out defaults
// to 10000 ms.
void ReadCommand(TField& field, const TJson& source) {
  TSource& s = field.Source;
  s.Kind = skCommand;
  const TJson& command = source["command"];
  if (!command.is_array() || command.empty()) Refuse(field.Name, "has a command that is no list of words");
  for (const TJson& word : command) {
    if (!word.is_string()) Refuse(field.Name, "has a command word that is no text");
    s.Command.push_back(word.get<std::string>());
  }
  s.TimeoutMs = Number32(field.Name, source.value("timeout_ms", TJson(10000)), "timeout_ms");
}

// Kinds are tried in a fixed order: counter, the three checksums, list, format, command, value. An
// object with several keys therefore takes the first that matches; {"list": ..., "value": ...}
// becomes a list. An empty object is refused.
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
    // A non-string value keeps its JSON text, so 42 becomes "42" and [1,2] becomes "[1,2]".
    s.Value = value.is_string() ? value.get<std::string>() : value.dump();
  } else {
    Refuse(field.Name, "has a source of no known kind (counter, list, format, command, value, a checksum)");
  }
}

// A missing type reads as "" and matches no entry in Types, so it is refused.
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
  // Lengths for bcd, ascii, hex and bytes must be from 1 to 65536 inclusive.
  if (length == 0 || length > 65536) Refuse(field.Name, "has a length outside 1 to 65536");
  field.Length = static_cast<uint32_t>(length);
}

// The name is read first so that every later refusal can name the field. The memory and offset are
// required, and secret defaults to false.
TField ReadField(const TJson& entry) {
  if (!entry.is_object()) Refuse("", "has a field that is no object");
  TField field;
  field.Name = entry.value("name", std::string());
  if (field.Name.empty()) Refuse("", "has a field with no name");
  field.Memory = MemoryNamed(field.Name, entry.value("memory", std::string()));
  if (!entry.contains("offset")) Refuse(field.Name, "has no offset");
  field.Offset = Number32(field.Name, entry["offset"], "offset");
  ReadType(field, entry);
  field.Secret = entry.value("secret", false);
  if (entry.contains("source")) ReadSource(field, entry["source"]);
  else Refuse(field.Name, "has no source");
  return field;
}

// A format's or a program's names: each a field before it (values are made
// in the template's order) that is no checksum (those are made from the
// patched bytes, after every value), or one of extra; its widths numbers.
void JudgeNames(const TTemplate& t, size_t index, const std::string& text, const std::vector<std::string>& extra) {
  // Every extra name, such as "port" for commands, is known as "0". Every other name must be an
  // earlier field that is not a checksum. The trial FormatText with every value set to "0" refuses
  // a text it cannot make before any board is run.
  const TField& f = t.Fields[index];
  std::map<std::string, std::string> known;
  for (const std::string& name : extra) known[name] = "0";
  for (const std::string& name : FormatNames(text)) {
    if (known.count(name)) continue;
    const auto named = std::find_if(t.Fields.begin(), t.Fields.end(), [&](const TField& g) { return g.Name == name; });
    if (named == t.Fields.end()) Refuse(f.Name, "is made from a field there is not: " + name);
    // This relies on the three checksum kinds being the last entries of TSourceKind.
    if (named->Source.Kind >= skCrc16)
      Refuse(f.Name, "is made from the checksum " + name + ", which is made from the patched bytes after every value");
    // A field that names itself or a later field is refused here.
    if (static_cast<size_t>(named - t.Fields.begin()) >= index)
      Refuse(f.Name, "is made from the field " + name + ", which does not come before it (values are made in order)");
    known[name] = "0";
  }
  std::string made, reason;
  if (!FormatText(text, known, made, reason)) Refuse(f.Name, "has a format it cannot make: " + reason);
}

// A value the field will hold laid out now, so that a value its bytes
// cannot hold is refused before anything is reserved.
void JudgeValue(const TField& f, const std::string& value, const char* what) {
  // The bytes only test whether Encode accepts the value and are then discarded.
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!Encode(f, value, bytes, reason)) Refuse(f.Name, std::string("has ") + what + " its type cannot hold: " + reason);
}

// A field inside its memory, a checksum a number over bytes there are, a
// format and a program made of fields before it, fixed values and a
// counter's range that its type holds.
void JudgeField(const TTemplate& t, size_t index, const std::array<uint32_t, TargetMemoryCount>& pageSizes) {
  const TField& f = t.Fields[index];
  // A memory whose page size is 0 has no section, so its limit is 0 and any field placed there is
  // refused.
  const uint64_t limit = MemoryLimit(pageSizes[f.Memory]);
  // The sum is widened to 64 bits so that an offset near 4294967295 plus its length cannot wrap
  // around and pass the check.
  if (static_cast<uint64_t>(f.Offset) + f.Length > limit)
    Refuse(f.Name, Format("falls outside %s (%u bytes at %u; it holds %llu)", MemoryNames(f.Memory).Label, f.Length,
                          f.Offset, static_cast<unsigned long long>(limit)));
  const bool sum = f.Source.Kind >= skCrc16;
  // This relies on ftU8 to ftU64be being the first entries of TFieldType, so every later type is
  // not a plain number.
  if (sum && f.Type > ftU64be)
    Refuse(f.Name, "is a checksum, so its type is a number (u8 to u64be), not " + std::string(TypeName(f.Type)));
  // To is exclusive, so a range ending exactly at the memory's limit is allowed.
  if (sum && f.Source.To > MemoryLimit(pageSizes[f.Source.SumMemory]))
    Refuse(f.Name, "sums bytes outside " + std::string(MemoryNames(f.Source.SumMemory).Label));
  switch (f.Source.Kind) {
    case skFormat: JudgeNames(t, index, f.Source.Format, {}); break;
    case skCommand:
      for (const std::string& word : f.Source.Command) JudgeNames(t, index, word, {"port"});
      break;
    case skValue: JudgeValue(f, f.Source.Value, "a value"); break;
    case skCounter:
      // Both bounds are rendered by CounterText and encoded, so a counter whose range its bytes
      // cannot hold is refused whole.
      JudgeValue(f, CounterText(f, f.Source.Start), "a counter whose start");
      JudgeValue(f, CounterText(f, f.Source.End), "a counter whose end");
      break;
    // List rows are checked by TValueMaker::JudgeRows once the files are read, and checksums need
    // nothing further here.
    default: break;
  }
}

// Every field judged, on bytes of its own, its name once; the checksums in
// an order that makes each after those in its range.
void Judge(const TTemplate& t, const std::array<uint32_t, TargetMemoryCount>& pageSizes) {
  // Each field is compared with every earlier one, so the message names the later field of a
  // clash. For example, offset 0 length 4 and offset 2 length 2 in one memory overlap, since 2 < 4
  // and 0 < 4.
  for (size_t i = 0; i < t.Fields.size(); ++i) {
    const TField& f = t.Fields[i];
    for (size_t k = 0; k < i; ++k) {
      const TField& g = t.Fields[k];
      if (g.Name == f.Name) Refuse(f.Name, "is named twice");
      if (g.Memory == f.Memory && f.Offset < g.Offset + g.Length && g.Offset < f.Offset + f.Length)
        Refuse(f.Name, "overlaps the field " + g.Name);
    }
  }
  for (size_t i = 0; i < t.Fields.size(); ++i) JudgeField(t, i, pageSizes);
  std::vector<const TField*> order;
  std::string cycle;
  // The order found here is discarded; only the test for a ring is kept.
  if (!ChecksumOrder(t, order, cycle)) Refuse(cycle, "is in a ring of checksums that sum each other");
}

}  // namespace

bool TTemplate::NeedsStore() const {
  // Counters and lists are the only kinds whose numbers are handed out through the records store.
  return std::any_of(Fields.begin(), Fields.end(),
                     [](const TField& f) { return f.Source.Kind == skCounter || f.Source.Kind == skList; });
}

namespace {

// Whether checksum a's range holds any byte of field b.
bool Covers(const TField& a, const TField& b) {
  // Tests whether the half-open range [From, To) meets the field's bytes [Offset, Offset + Length)
  // in the same memory.
  return a.Source.SumMemory == b.Memory && a.Source.From < static_cast<uint64_t>(b.Offset) + b.Length &&
         b.Offset < a.Source.To;
}

}  // namespace

// Each round takes the first remaining checksum whose range covers no other remaining one. For
// example, if A's range holds B and B sums plain bytes, B is taken first, then A. If A and B cover
// each other, no checksum qualifies: cycle gets the first remaining name and order stays partly
// filled.
bool ChecksumOrder(const TTemplate& t, std::vector<const TField*>& order, std::string& cycle) {
  std::vector<const TField*> left;
  for (const TField& f : t.Fields)
    if (f.Source.Kind >= skCrc16) left.push_back(&f);
  order.clear();
  // The next is the first, in the template's order, whose range holds no
  // checksum still to be made.
  while (!left.empty()) {
    const auto next = std::find_if(left.begin(), left.end(), [&left](const TField* a) {
      return std::none_of(left.begin(), left.end(), [a](const TField* b) { return b != a && Covers(*a, *b); });
    });
    if (next == left.end()) {
      cycle = left.front()->Name;
      return false;
    }
    order.push_back(*next);
    left.erase(next);
  }
  return true;
}

// Allows 65536 pages per memory, so a page size of 128 gives 8388608 bytes.
uint64_t MemoryLimit(uint32_t pageSize) { return static_cast<uint64_t>(pageSize) * 65536; }

const char* TypeName(TFieldType type) {
  for (const TTypeLayout& t : Types)
    if (t.Type == type) return t.Name;
  // A type missing from Types is shown as "?".
  return "?";
}

bool ReadTemplate(const std::string& text, const std::array<uint32_t, TargetMemoryCount>& pageSizes,
                  TTemplate& result, std::string& reason) {
  // The template is built in a local t, so result changes only on success. Only EBadTemplate and
  // JSON exceptions become a reason. A member of the wrong JSON type, such as a numeric "name",
  // throws from value() and is reported through the second catch.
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
