/*
 * Produces each board's field values from a judged template. Load reads every list file once,
 * keyed by path, and checks its column and every row before any number is reserved. For each
 * board, Make first gets the counter and list numbers when the template needs the store: it
 * recalls them for a named board, or otherwise reserves one per counter name. It then makes values
 * in template order from given values, counters, list cells, formats, programs or fixed text,
 * skipping checksums. THeldNumbers carries numbers across tries, and ShownValues, ValuesLine and
 * ValuesJson present results with secret values hashed.
 */
#include "provision/Values.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/FileAccess.h"
#include "base/FileOwner.h"
#include "base/Text.h"
#include "provision/Encoding.h"
#include "records/Stores.h"
#include "signing/Crypto.h"

namespace kelvo::provision {

namespace {

using TJson = nlohmann::json;
constexpr size_t LargestList = 64u << 20;

// Reads in 64 KiB chunks and stops as soon as the text passes LargestList, so a large file is read
// only a little past 64 MiB.
bool ReadList(const std::string& path, std::string& text, std::string& reason) {
  const TFileOwner file(OpenFileForSharedRead(path, &reason));
  if (!file) return false;
  char chunk[65536];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
    text.append(chunk, got);
    if (text.size() > LargestList) {
      reason = "it is over 64 MiB";
      return false;
    }
  }
  return true;
}

// The template's first counter names a board by its number: a board that
// had no name is found again by it ("--board 1042").
const TField* KeyCounter(const TTemplate& t) {
  for (const TField& f : t.Fields)
    if (f.Source.Kind == skCounter) return &f;
  return nullptr;
}

// For example, "  42\r\n" becomes "42", and text that is all whitespace becomes empty.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A JSON value as a field's value: an object's member named as the field
// (or its only member), a string, a number, or a list (of bytes).
bool JsonValue(const TField& field, TJson json, std::string& value, std::string& reason) {
  if (json.is_object()) {
    if (json.contains(field.Name)) json = json[field.Name];
    else if (json.size() == 1) json = json.begin().value();
    else {
      reason = "printed an object without \"" + field.Name + "\"";
      return false;
    }
  }
  if (json.is_string()) value = json.get<std::string>();
  else if (json.is_number() || json.is_array()) value = json.dump();
  else {
    reason = "printed " + json.dump() + ", which is no value for the field";
    return false;
  }
  return true;
}

// What a program printed as its field's value: one JSON value, or one line
// of text.
bool PrintedValue(const TField& field, const std::string& printed, std::string& value, std::string& reason) {
  const std::string text = Trimmed(printed);
  if (text.empty()) {
    reason = "printed nothing";
    return false;
  }
  // Parsing with exceptions off marks text that is not JSON as discarded instead of throwing.
  const TJson json = TJson::parse(text, nullptr, false);
  if (!json.is_discarded()) return JsonValue(field, json, value, reason);
  // Text that is not JSON is taken as a plain single line, such as ABC123. It is refused if it
  // starts like JSON or spans several lines, and the message quotes at most 60 characters.
  if (text[0] == '{' || text[0] == '[' || text[0] == '"' || text.find('\n') != std::string::npos) {
    reason = "printed no JSON object or value: '" + text.substr(0, 60) + (text.size() > 60 ? "...'" : "'");
    return false;
  }
  value = text;
  return true;
}

}  // namespace

// All fields reading the same file share one store counter under this name, so they get the same
// row.
std::string ListCounter(const std::string& file) { return "list:" + file; }

// The first pass reads each distinct file once; the first CSV row is the header and the rest are
// data rows. An empty file gives a list with no rows, which passes here and is reported later by
// CounterOf. The second pass checks each field's column and then its rows.
bool TValueMaker::Load(std::string& reason) {
  for (const TField& f : Template.Fields) {
    if (f.Source.Kind != skList || Lists.count(f.Source.ListFile)) continue;
    std::string text, why;
    if (!ReadList(f.Source.ListFile, text, why)) {
      reason = "the field " + f.Name + " cannot read its list " + f.Source.ListFile + ": " + why;
      return false;
    }
    std::vector<std::vector<std::string>> rows = CsvRows(text);
    TList list;
    if (!rows.empty()) {
      list.Header = rows[0];
      list.Rows.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
    }
    Lists[f.Source.ListFile] = std::move(list);
  }
  for (const TField& f : Template.Fields) {
    if (f.Source.Kind != skList) continue;
    const TList& list = Lists.at(f.Source.ListFile);
    if (std::find(list.Header.begin(), list.Header.end(), f.Source.Column) == list.Header.end()) {
      reason = "the field " + f.Name + "'s list " + f.Source.ListFile + " has no column " + f.Source.Column;
      return false;
    }
    if (!JudgeRows(f, reason)) return false;
  }
  return true;
}

// row + 2 turns a 0-based data row into a row number that counts the header as row 1, so data row
// 0 is reported as row 2.
bool TValueMaker::JudgeRows(const TField& f, std::string& reason) const {
  // Every row judged now: a row its field cannot hold found before any
  // number is reserved, not on the board that would take it.
  for (uint64_t row = 0; row < Lists.at(f.Source.ListFile).Rows.size(); ++row) {
    std::string value, why;
    std::vector<uint8_t> bytes;
    if (!FromList(f, row, value, why)) {
      reason = "the field " + f.Name + ": " + why;
      return false;
    }
    if (!Encode(f, value, bytes, why)) {
      reason = Format("the field %s's list %s, row %llu: ", f.Name.c_str(), f.Source.ListFile.c_str(),
                      static_cast<unsigned long long>(row + 2)) + why;
      return false;
    }
  }
  return true;
}

bool TValueMaker::Recall(const TRecordStore::TClaim& claim, TBoardValues& values,
                         std::map<std::string, uint64_t>& numbers, std::string& reason) const {
  // Without a counter in the template, only the board's name is given. HasValue stays false when
  // the name does not parse as the key counter's number or MAC.
  TRecordStore::TEarlier earlier{claim.Board, "", false, 0};
  if (const TField* key = KeyCounter(Template)) {
    earlier.Counter = key->Source.Counter;
    std::string ignored;
    earlier.HasValue =
        key->Type == ftMac ? ParseMac(claim.Board, earlier.Value, ignored) : ParseNumber(claim.Board, earlier.Value);
  }
  if (!Store->Recall(earlier, claim, numbers)) {
    reason = "the board " + claim.Board + "'s numbers cannot be taken: " + Store->Failure();
    return false;
  }
  // A try marks the board as recalled and reserved only when the store returned numbers.
  values.Recalled = values.Reserved = !numbers.empty();
  return true;
}

// A list becomes a counter over its row indexes, so 3 rows give Start 0, Step 1, End 2.
TValuesResult TValueMaker::CounterOf(const TField& field, TRecordStore::TCounter& counter, std::string& reason) const {
  const TSource& source = field.Source;
  if (source.Kind == skCounter) {
    counter = {source.Counter, source.Start, source.Step, source.End};
    return vrMade;
  }
  const TList& list = Lists.at(source.ListFile);
  if (list.Rows.empty()) {
    reason = "the list " + source.ListFile + " has no rows";
    return vrNoneLeft;
  }
  counter = {ListCounter(source.ListFile), 0, 1, list.Rows.size() - 1};
  return vrMade;
}

// Lists the distinct counters by name, skipping given fields and empty lists. When names repeat,
// the first field's counter is kept.
std::vector<TRecordStore::TCounter> TValueMaker::Counters(const std::map<std::string, std::string>& given) const {
  std::vector<TRecordStore::TCounter> counters;
  for (const TField& f : Template.Fields) {
    TRecordStore::TCounter counter;
    std::string ignored;
    if ((f.Source.Kind != skCounter && f.Source.Kind != skList) || given.count(f.Name) ||
        CounterOf(f, counter, ignored) != vrMade)
      continue;
    if (std::none_of(counters.begin(), counters.end(),
                     [&counter](const TRecordStore::TCounter& c) { return c.Name == counter.Name; }))
      counters.push_back(counter);
  }
  return counters;
}

TValuesResult TValueMaker::Reserve(const TField& field, const TRecordStore::TClaim& claim, TBoardValues& values,
                                   std::map<std::string, uint64_t>& numbers, std::string& reason) const {
  TRecordStore::TCounter counter;
  if (const TValuesResult known = CounterOf(field, counter, reason); known != vrMade) return known;
  // A number already present was recalled or reserved for an earlier field that shares this
  // counter or list, so nothing more is taken from the store.
  if (numbers.count(counter.Name)) return vrMade;  // the board's own from before, or its list's row
  uint64_t value = 0;
  const TRecordStore::TReserve reserved = Store->Reserve(counter, claim, value);
  if (reserved == TRecordStore::rsExhausted) {
    // The count is End + 1 rows, so a 3-row list reports "3 handed out".
    reason = field.Source.Kind == skList ? "the list " + field.Source.ListFile + " has no rows left (" +
                                               std::to_string(counter.End + 1) + " handed out)"
                                         : Store->Failure();
    return vrNoneLeft;
  }
  if (reserved != TRecordStore::rsReserved) {
    reason = Store->Failure();
    return vrFailed;
  }
  values.Reserved = true;
  numbers[counter.Name] = value;
  return vrMade;
}

TValuesResult TValueMaker::Numbers(const TBoardRequest& request, TBoardValues& values,
                                   std::map<std::string, uint64_t>& numbers, std::string& reason) const {
  const TRecordStore::TClaim& claim = request.Claim;
  // A board's earlier numbers are looked for once: a try again has them.
  if (!claim.Board.empty() && numbers.empty() && !Recall(claim, values, numbers, reason)) return vrFailed;
  for (const TField& f : Template.Fields) {
    // A given value replaces the field's counter or list, so it reserves nothing. The first field
    // that fails stops the loop.
    if ((f.Source.Kind != skCounter && f.Source.Kind != skList) || request.Given.count(f.Name)) continue;
    if (const TValuesResult got = Reserve(f, claim, values, numbers, reason); got != vrMade) return got;
  }
  return vrMade;
}

bool TValueMaker::FromList(const TField& field, uint64_t row, std::string& value, std::string& reason) const {
  const TList& list = Lists.at(field.Source.ListFile);
  // Load has already checked the column's presence. A row with fewer cells than the header still
  // reports that the value is missing.
  const size_t column = static_cast<size_t>(
      std::find(list.Header.begin(), list.Header.end(), field.Source.Column) - list.Header.begin());
  if (row >= list.Rows.size() || column >= list.Rows[row].size()) {
    reason = Format("the list %s has no %s in row %llu", field.Source.ListFile.c_str(), field.Source.Column.c_str(),
                    static_cast<unsigned long long>(row + 2));
    return false;
  }
  value = list.Rows[row][column];
  return true;
}

bool TValueMaker::FromProgram(const TField& field, const TBoardRequest& request,
                              const std::map<std::string, std::string>& values, std::string& value,
                              std::string& reason) const {
  std::map<std::string, std::string> known = values;
  // emplace does not replace an existing entry, so a field named "port" keeps its own value over
  // request.Port.
  known.emplace("port", request.Port);
  std::vector<std::string> argv;
  for (const std::string& arg : field.Source.Command) {
    std::string filled;
    if (!FormatText(arg, known, filled, reason)) return false;
    argv.push_back(filled);
  }
  const std::string program = argv[0];
  const TProgramRun run = Run(argv, field.Source.TimeoutMs, Stop);
  // Failure causes are checked in a fixed order: not started, timed out, stopped, nonzero status,
  // then unusable output. Success needs status 0 and accepted printed output.
  if (!run.Started) reason = "cannot start " + program + ": " + run.Reason;
  else if (run.TimedOut) reason = program + Format(" did not end within %u ms and was stopped", field.Source.TimeoutMs);
  else if (run.Stopped) reason = program + " was stopped";
  else if (run.ExitCode != 0) reason = program + " ended with status " + std::to_string(run.ExitCode);
  else if (!PrintedValue(field, run.Output, value, reason)) reason = program + " " + reason;
  else return true;
  return false;
}

TValuesResult TValueMaker::HeldNumbers(const TBoardRequest& request, TBoardValues& values, THeldNumbers& held,
                                       std::string& reason) const {
  // The flags are copied into values before the call and back out after it, so held keeps what a
  // try recalled or reserved even when the try fails partway.
  values.Recalled = held.Recalled;
  values.Reserved = held.Reserved;
  const TValuesResult got = Numbers(request, values, held.Numbers, reason);
  held.Recalled = values.Recalled;
  held.Reserved = values.Reserved;
  return got;
}

TValuesResult TValueMaker::Make(const TBoardRequest& request, TBoardValues& values, std::string& reason,
                                THeldNumbers* held) const {
  // With no held numbers, the numbers live in own and are dropped when Make returns.
  values = TBoardValues();
  std::map<std::string, uint64_t> own;
  std::map<std::string, uint64_t>& numbers = held ? held->Numbers : own;
  if (Template.NeedsStore()) {
    const TValuesResult got = held ? HeldNumbers(request, values, *held, reason) : Numbers(request, values, numbers, reason);
    if (got != vrMade) return got;
  }
  // Values are made in template order and fed into values.Values as they are made. Formats and
  // programs can only name earlier fields, so the values they need are already present.
  for (const TField& f : Template.Fields) {
    if (f.Source.Kind >= skCrc16) continue;  // a checksum: made from the patched bytes
    std::string value, why;
    if (!FieldValue(f, request, numbers, values.Values, value, why)) {
      reason = "the field " + f.Name + ": " + why;
      return vrFailed;
    }
    values.Values[f.Name] = value;
  }
  return vrMade;
}

bool TValueMaker::FieldValue(const TField& f, const TBoardRequest& request, const std::map<std::string, uint64_t>& numbers,
                             const std::map<std::string, std::string>& made, std::string& value, std::string& why) const {
  // A given value takes precedence over every source kind, fixed values included.
  if (const auto given = request.Given.find(f.Name); given != request.Given.end()) {
    value = given->second;
    return true;
  }
  switch (f.Source.Kind) {
    // at() relies on Numbers having filled this counter. Any counter or list field makes
    // NeedsStore true, and only given fields skip it, which returned above.
    case skCounter: value = CounterText(f, numbers.at(f.Source.Counter)); return true;
    case skList: return FromList(f, numbers.at(ListCounter(f.Source.ListFile)), value, why);
    case skFormat: return FormatText(f.Source.Format, made, value, why);
    case skCommand: return FromProgram(f, request, made, value, why);
    case skValue: value = f.Source.Value; return true;
    // Checksums never reach this point from Make, and for them value stays as it was.
    default: return true;
  }
}

std::vector<std::pair<std::string, std::string>> ShownValues(const TTemplate& t,
                                                             const std::map<std::string, std::string>& values) {
  std::vector<std::pair<std::string, std::string>> shown;
  // Follows template order and skips fields without a value, such as checksums. A secret value is
  // shown as "sha256:" plus the first 8 characters of its hash text.
  for (const TField& f : t.Fields) {
    const auto value = values.find(f.Name);
    if (value == values.end()) continue;
    const std::string& text = value->second;
    shown.emplace_back(f.Name, f.Secret ? "sha256:" + crypto::Sha256Text(reinterpret_cast<const uint8_t*>(text.data()),
                                                                         text.size())
                                                          .substr(0, 8)
                                        : text);
  }
  return shown;
}

// For example, ("serial", "1042") and ("label", "KV-001042") give "Serial 1042, label KV-001042.",
// and no entries give "".
std::string ValuesLine(const std::vector<std::pair<std::string, std::string>>& shown) {
  std::string line;
  for (const auto& [name, value] : shown) line += (line.empty() ? "" : ", ") + name + " " + value;
  if (!line.empty()) line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
  return line.empty() ? line : line + ".";
}

std::string ValuesJson(const std::vector<std::pair<std::string, std::string>>& shown) {
  // In the template's order.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : shown) object[name] = value;
  // The output is compact and keeps non-ASCII text as it is, and invalid UTF-8 is replaced instead
  // of making the dump throw.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelvo::provision
