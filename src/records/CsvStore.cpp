// The CSV store: the results file, one line a record under its header,
// appended under the lock every kelvo takes; read back by the header's names,
// so that a file begun by an older kelvo (fewer columns) reads too.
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
  std::vector<std::vector<std::string>> Rows() {
    for (At = 0; At < Text.size(); ++At) Quoted ? InQuotes(Text[At]) : Plain(Text[At]);
    EndRow();
    return std::move(Done);
  }

 private:
  void InQuotes(char c) {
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
    } else {
      Field += c;
      Any = true;
    }
  }
  void EndRow() {
    if (Any || !Field.empty()) {
      Row.push_back(std::move(Field));
      Done.push_back(std::move(Row));
    }
    Row.clear();
    Field.clear();
    Any = false;
  }
  const std::string& Text;
  size_t At = 0;
  std::vector<std::vector<std::string>> Done;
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

std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  // A spreadsheet's "CSV UTF-8" begins with a byte-order mark: no part of
  // the first label.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return TCsvReader(text.substr(3)).Rows();
  return TCsvReader(text).Rows();
}

bool ReadCsvRecords(const std::string& path, const TRecordFilter& filter, std::vector<TRecord>& records,
                    std::string& reason) {
  std::string text;
  if (!ReadWhole(path, text, reason)) return false;
  const std::vector<std::vector<std::string>> rows = CsvRows(text);
  if (rows.empty()) return true;
  std::vector<const TRecordColumn*> columns;
  if (!HeaderColumns(rows[0], columns)) {
    reason = "its first line is no results header (time,port,operation,...)";
    return false;
  }
  for (size_t r = 1; r < rows.size(); ++r) {
    TRecord record;
    if (!RowRecord(rows[r], columns, r + 1, record, reason)) return false;
    if (filter.Matches(record)) records.push_back(std::move(record));
  }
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
