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

// The fields of CSV text's records, quotes undone; a quoted field may hold
// commas, quotes and line ends.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') field += c;
      else if (i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
      else quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
      }
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

class TCsvStore : public TRecordStore {
 public:
  TCsvStore(std::string path, const TStoreWaits& waits) : Path(std::move(path)) {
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

bool ReadCsvRecords(const std::string& path, const TRecordFilter& filter, std::vector<TRecord>& records,
                    std::string& reason) {
  std::string text;
  {
    const TFileOwner file(OpenFileForSharedRead(path, &reason));
    if (!file) return false;
    char chunk[65536];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) text.append(chunk, got);
  }
  const std::vector<std::vector<std::string>> rows = ParseCsv(text);
  if (rows.empty()) return true;
  // Each header name's column, as this file has them.
  std::vector<const TRecordColumn*> columns;
  bool hasResult = false;
  for (const std::string& name : rows[0]) {
    const TRecordColumn* found = nullptr;
    for (const TRecordColumn& column : RecordColumns())
      if (name == column.Name) found = &column;
    hasResult = hasResult || name == "result";
    columns.push_back(found);
  }
  if (!hasResult) {
    reason = "its first line is no results header (time,port,operation,...)";
    return false;
  }
  for (size_t r = 1; r < rows.size(); ++r) {
    TRecord record;
    for (size_t i = 0; i < rows[r].size() && i < columns.size(); ++i)
      if (columns[i] && !SetField(record, *columns[i], rows[r][i])) {
        reason = "line " + std::to_string(r + 1) + ": the " + columns[i]->Name + " '" + rows[r][i] +
                 "' is no number";
        return false;
      }
    if (filter.Matches(record)) records.push_back(std::move(record));
  }
  return true;
}

std::unique_ptr<TRecordStore> OpenCsvStore(const std::string& path, const TStoreWaits& waits, std::string& reason,
                                           TFileLock::TOutcome* lock) {
  auto store = std::make_unique<TCsvStore>(path, waits);
  if (!store->Open(reason)) {
    if (lock) *lock = store->OpenLock();
    return nullptr;
  }
  return store;
}

}  // namespace kelvo
