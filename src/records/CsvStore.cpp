// The CSV store: the results file, one line a record under its header,
// appended under the lock every kelvo takes; read back by the header's names,
// so that a file begun by an older kelvo (fewer columns) reads too.
#include <algorithm>
#include <cstdio>

#include "base/FileOwner.h"
#include "records/RecordStore.h"
#include "records/ResultsFile.h"
#include "records/Stores.h"

namespace kelvo {

namespace {

// CSV text's records, quotes undone, one character at a time; a quoted
// field may hold commas, quotes and line ends.
class TCsvReader {
 public:
  explicit TCsvReader(const std::string& text) : Text(text) {}
  // lines: the line each row begins on, counted from 1.
  std::vector<std::vector<std::string>> Rows(std::vector<size_t>* lines = nullptr) {
    for (At = 0; At < Text.size(); ++At) Quoted ? InQuotes(Text[At]) : Plain(Text[At]);
    EndRow();
    if (lines) *lines = std::move(Lines);
    return std::move(Done);
  }

 private:
  void InQuotes(char c) {
    if (c == '\n') ++Line;
    if (c != '"') Field += c;
    else if (At + 1 < Text.size() && Text[At + 1] == '"') Field += Text[++At];
    else Quoted = false;
  }
  void Plain(char c) {
    if (c == '"') {
      Quoted = Any = true;
    } else if (c == ',') {
      Row.push_back(std::move(Field));
      Field.clear();
      Any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && At + 1 < Text.size() && Text[At + 1] == '\n') ++At;
      EndRow();
      RowLine = ++Line;
    } else {
      Field += c;
      Any = true;
    }
  }
  void EndRow() {
    if (Any || !Field.empty()) {
      Row.push_back(std::move(Field));
      Done.push_back(std::move(Row));
      Lines.push_back(RowLine);
    }
    Row.clear();
    Field.clear();
    Any = false;
  }
  const std::string& Text;
  size_t At = 0;
  std::vector<std::vector<std::string>> Done;
  std::vector<size_t> Lines;
  size_t Line = 1, RowLine = 1;
  std::vector<std::string> Row;
  std::string Field;
  bool Quoted = false, Any = false;
};

// Each header name's column, as a file has them (nullptr for a name this
// kelvo does not know); false when it is no results header.
bool HeaderColumns(const std::vector<std::string>& header, std::vector<const TRecordColumn*>& columns) {
  bool hasResult = false;
  for (const std::string& name : header) {
    const TRecordColumn* found = nullptr;
    for (const TRecordColumn& column : RecordColumns())
      if (name == column.Name) found = &column;
    hasResult = hasResult || name == "result";
    columns.push_back(found);
  }
  return hasResult;
}

// The columns this kelvo writes after those of an older kelvo's header (the
// header being the first of this one's), none for any other header.
std::vector<const TRecordColumn*> NewerColumns(const std::vector<std::string>& header) {
  const std::vector<TRecordColumn>& all = RecordColumns();
  if (header.size() >= all.size()) return {};
  for (size_t i = 0; i < header.size(); ++i)
    if (header[i] != all[i].Name) return {};
  std::vector<const TRecordColumn*> newer;
  for (size_t i = header.size(); i < all.size(); ++i) newer.push_back(&all[i]);
  return newer;
}

// Whether a record's result is one known (always, with no list); false
// with the reason.
bool KnownResult(const TRecord& record, const std::vector<std::string>* known, size_t line, std::string& reason) {
  if (!known || std::find(known->begin(), known->end(), record.Result) != known->end()) return true;
  reason = "line " + std::to_string(line) + " has a result kelvo does not know: '" + record.Result + "'";
  return false;
}

// Whether a row has its header's fields, or (appended by a newer kelvo)
// those and some of the columns added since; false with the reason.
bool WholeRow(size_t fields, size_t header, size_t columns, size_t line, std::string& reason) {
  if (fields >= header && fields <= columns) return true;
  reason = "line " + std::to_string(line) + " has " + std::to_string(fields) + " fields where its header has " +
           std::to_string(header);
  return false;
}

// A row's fields into a record; false, with why, for a number that is none.
bool RowRecord(const std::vector<std::string>& row, const std::vector<const TRecordColumn*>& columns, size_t line,
               TRecord& record, std::string& reason) {
  for (size_t i = 0; i < row.size() && i < columns.size(); ++i) {
    if (!columns[i] || SetField(record, *columns[i], row[i])) continue;
    reason = "line " + std::to_string(line) + ": the " + columns[i]->Name + " '" + row[i] + "' is no number";
    return false;
  }
  return true;
}

bool ReadWhole(const std::string& path, std::string& text, std::string& reason) {
  const TFileOwner file(OpenFileForSharedRead(path, &reason));
  if (!file) return false;
  char chunk[65536];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) text.append(chunk, got);
  return true;
}

class TCsvStore : public TRecordStore {
 public:
  TCsvStore(std::string path, const TStoreOptions& waits) : Path(std::move(path)) {
    File.WatchStop(waits.Stop, waits.LockWaitMs);
  }
  bool Open(std::string& reason) { return File.Open(Path, reason); }
  TFileLock::TOutcome OpenLock() const { return File.LockOutcome(); }

  bool Write(const TRecord& record) override {
    std::vector<std::string> fields;
    for (const TRecordColumn& column : RecordColumns()) fields.push_back(FieldText(record, column));
    if (File.Record(fields)) {
      Succeeded();
      return true;
    }
    return Failed(File.Failure(), File.LockOutcome());
  }

  bool Read(const TRecordFilter& filter, std::vector<TRecord>& records) override {
    std::string reason;
    if (!ReadCsvRecords(Path, filter, records, reason)) return Failed(reason);
    return true;
  }

 private:
  std::string Path;
  TResultsFile File;
};

}  // namespace

std::vector<std::vector<std::string>> CsvRows(const std::string& text, std::vector<size_t>* lines) {
  // A spreadsheet's "CSV UTF-8" begins with a byte-order mark: no part of
  // the first label.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return TCsvReader(text.substr(3)).Rows(lines);
  return TCsvReader(text).Rows(lines);
}

bool ReadCsvRecords(const std::string& path, const TRecordFilter& filter, std::vector<TRecord>& records,
                    std::string& reason, const std::vector<std::string>* knownResults) {
  std::string text;
  if (!ReadWhole(path, text, reason)) return false;
  std::vector<size_t> lines;
  const std::vector<std::vector<std::string>> rows = CsvRows(text, &lines);
  if (rows.empty()) return true;
  std::vector<const TRecordColumn*> columns;
  if (!HeaderColumns(rows[0], columns)) {
    reason = "its first line is no results header (time,port,operation,...)";
    return false;
  }
  // A file an older kelvo began has its header, and the rows newer ones
  // appended have the columns added since at their end.
  const std::vector<const TRecordColumn*> newer = NewerColumns(rows[0]);
  columns.insert(columns.end(), newer.begin(), newer.end());
  for (size_t r = 1; r < rows.size(); ++r) {
    // Read whole: a line cut short (a copy that stopped, a disk that
    // filled) is no record.
    if (knownResults && !WholeRow(rows[r].size(), rows[0].size(), columns.size(), lines[r], reason)) return false;
    TRecord record;
    if (!RowRecord(rows[r], columns, lines[r], record, reason) || !KnownResult(record, knownResults, lines[r], reason))
      return false;
    if (filter.Matches(record)) records.push_back(std::move(record));
  }
  // Only the newest so many.
  if (filter.Newest && records.size() > filter.Newest)
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(filter.Newest));
  return true;
}

std::unique_ptr<TRecordStore> OpenCsvStore(const std::string& path, const TStoreOptions& waits, std::string& reason,
                                           TFileLock::TOutcome* lock) {
  auto store = std::make_unique<TCsvStore>(path, waits);
  if (!store->Open(reason)) {
    if (lock) *lock = store->OpenLock();
    return nullptr;
  }
  return store;
}

}  // namespace kelvo
