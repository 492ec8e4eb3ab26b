// kelvo records: what a store holds, listed newest first with filters, as a
// table fitted to the terminal, CSV or JSON lines; summed up by lot, station,
// day or file; and a results file imported into any store.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>

#include "app/Operations.h"
#include "base/Errors.h"
#include "base/FileOwner.h"
#include "base/Text.h"
#include "cli/Commands.h"
#include "line/Json.h"
#include "records/RecordStore.h"
#include "records/ResultsFile.h"
#include "records/Stores.h"
#include "signing/Crypto.h"

namespace kelvo::cli {

using line::JsonString;
using line::TJsonLine;

namespace {

enum TFormat : uint8_t { fmTable, fmCsv, fmJson };

TFormat FormatOf(const TParsed& p, const TCliContext& context) {
  const std::string format = p.Value(options::RecordsFormat, context.OutIsTerminal ? "table" : "csv");
  if (format == "table") return fmTable;
  if (format == "csv") return fmCsv;
  if (format == "json") return fmJson;
  throw EUsage("--format takes table, csv or json, not '" + format + "'");
}

// A day (2026-12-13) or a moment in UTC (2026-12-13T08:00:00Z, or to the
// minute), as records keep their times, so that they compare as times; the
// moment to the second. Anything else is a usage error, never a text that
// compares wrongly.
// Whether text holds, at at, count decimal digits making a number from low
// to high.
bool DigitsAt(const std::string& text, size_t at, size_t count, unsigned low, unsigned high) {
  unsigned value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value >= low && value <= high;
}

std::string MomentOf(const TParsed& p, const TOption& option) {
  const std::string text = p.Value(option);
  if (text.empty()) return text;
  const auto digits = [&text](size_t at, size_t count, unsigned low, unsigned high) {
    return DigitsAt(text, at, count, low, high);
  };
  const bool day = digits(0, 4, 1970, 9999) && text[4] == '-' && digits(5, 2, 1, 12) && text[7] == '-' &&
                   digits(8, 2, 1, 31);
  if (day && text.size() == 10) return text;
  const bool minute = day && text.size() >= 17 && text[10] == 'T' && digits(11, 2, 0, 23) && text[13] == ':' &&
                      digits(14, 2, 0, 59);
  if (minute && text.size() == 17 && text[16] == 'Z') return text.substr(0, 16) + ":00Z";
  if (minute && text.size() == 20 && text[16] == ':' && digits(17, 2, 0, 59) && text[19] == 'Z') return text;
  throw EUsage(std::string(option.Long) + " takes a day (2026-12-13) or a moment in UTC (2026-12-13T08:00:00Z), not '" +
               text + "'");
}

TRecordFilter FilterOf(const TParsed& p) {
  TRecordFilter f;
  f.Lot = p.Value(options::Lot);
  f.Board = p.Value(options::Board);
  f.Port = p.Value(options::RecordsPort);
  f.Station = p.Value(options::StationName);
  f.Result = p.Value(options::RecordsResult);
  f.Since = MomentOf(p, options::Since);
  f.Until = MomentOf(p, options::Until);
  f.FileSha256 = p.Value(options::FileSha256);
  for (const std::string& asked : p.All(options::RecordsValue)) {
    const size_t equals = asked.find('=');
    if (equals == std::string::npos || equals == 0) throw EUsage("--value takes NAME=VALUE, not '" + asked + "'");
    f.Values.push_back(ValueNeedle(asked.substr(0, equals), asked.substr(equals + 1)));
  }
  return f;
}

// The first line of a password file, read with a bound (a password is no
// long text, and a device or a pipe is refused).
std::string PasswordFromFile(const std::string& path) {
  std::string reason;
  const TFileOwner file(OpenFileForSharedRead(path, &reason));
  if (!file) throw EKelvoError("Cannot read the password file " + path, reason);
  char text[4096];
  const size_t got = std::fread(text, 1, sizeof text, file.get());
  std::string password(text, got);
  password = password.substr(0, password.find_first_of("\r\n"));
  if (password.empty()) throw EKelvoError("Cannot read the password file " + path, "its first line is empty");
  return password;
}

std::unique_ptr<TRecordStore> Open(const TParsed& p, const std::string& target, TCliContext& context,
                                   bool sayTheSpool = true) {
  std::string reason;
  TStoreOptions options = RecordStoreOptions(p, target, context);
  if (sayTheSpool) options.Notice = [&context](const std::string& line) { context.Err << "kelvo: " << line << "\n"; };
  std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
  if (!store) throw EKelvoError("Cannot open the records " + ShownTarget(target), reason);
  return store;
}

// What the spool keeps for target, sent now.
int FlushSpool(const TParsed& p, const std::string& target, TCliContext& context) {
  if (StoreKindOf(target) == skCsv) throw EUsage("--flush sends a spool to a database; " + target + " is a CSV file");
  const std::unique_ptr<TRecordStore> store = Open(p, target, context, false);
  TRecordStore::TSpoolCount count;
  const bool sent = store->Flush(count);
  const std::string shown = ShownTarget(target);
  context.Err << "kelvo: " << count.Sent << (count.Sent == 1 ? " record" : " records") << " sent to " << shown << "; "
              << count.Left << " left in " << (count.Spool.empty() ? std::string("the spool") : count.Spool) << "\n";
  if (sent) return esOk;
  context.Err << "kelvo: cannot write the records " << shown << ": " << store->Failure() << "\n";
  return esRecords;
}

// The widths of rows' columns: each its widest, the column cut shrunk (to
// no less than 8) until the rows fit width.
std::vector<size_t> ColumnWidths(const std::vector<std::vector<std::string>>& rows, size_t cut, size_t width) {
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  size_t total = 0;
  for (const size_t w : widths) total += w + 2;
  if (total > width && widths[cut] > 8) widths[cut] -= std::min(widths[cut] - 8, total - width);
  return widths;
}

// Rows of text as columns padded to their widest, the widest column cut to
// fit width (with "~" where it was cut).
void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows, size_t cut, int width) {
  if (rows.empty()) return;
  const std::vector<size_t> widths = ColumnWidths(rows, cut, static_cast<size_t>(width > 0 ? width : 80));
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      std::string cell = row[i];
      if (cell.size() > widths[i]) cell = cell.substr(0, widths[i] - 1) + "~";
      line += cell + (i + 1 < row.size() ? std::string(widths[i] - cell.size() + 2, ' ') : std::string());
    }
    out << line << "\n";
  }
}

std::string JsonRecord(const TRecord& r) {
  TJsonLine line;
  for (const TRecordColumn& c : RecordColumns()) {
    if (c.Number) {
      line.Signed(c.Name, r.*c.Number);
    } else if (c.Text == &TRecord::Values) {
      // The board's values as the object they are, null when it has none.
      const nlohmann::json values = nlohmann::json::parse(r.Values, nullptr, false);
      if (r.Values.empty()) line.Json(c.Name, "null");
      else if (values.is_object()) line.Json(c.Name, values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      else line.Text(c.Name, r.Values);
    } else {
      line.Text(c.Name, r.*c.Text);
    }
  }
  return line.Str();
}

std::vector<std::string> CsvFields(const TRecord& r) {
  std::vector<std::string> fields;
  for (const TRecordColumn& c : RecordColumns()) fields.push_back(FieldText(r, c));
  return fields;
}

// Newest first.
void List(const std::vector<TRecord>& records, TFormat format, TCliContext& context) {
  if (format == fmCsv) {
    std::vector<std::string> header;
    for (const TRecordColumn& c : RecordColumns()) header.emplace_back(c.Name);
    context.Out << CsvLine(header) << "\n";
    for (auto r = records.rbegin(); r != records.rend(); ++r) context.Out << CsvLine(CsvFields(*r)) << "\n";
  } else if (format == fmJson) {
    for (auto r = records.rbegin(); r != records.rend(); ++r) context.Out << JsonRecord(*r) << "\n";
  } else {
    std::vector<std::vector<std::string>> rows{{"time", "port", "result", "exit", "lot", "board", "station"}};
    for (auto r = records.rbegin(); r != records.rend(); ++r)
      rows.push_back({r->Time, r->Port, r->Result, std::to_string(r->Exit), r->Lot, r->Board, r->Station});
    PrintTable(context.Out, rows, 1, context.TerminalWidth);
  }
}

std::vector<std::string> SummaryRow(const TSummaryRow& g) {
  std::string failures;
  for (const auto& [result, count] : g.Failures)
    failures += (failures.empty() ? "" : "; ") + result + " " + std::to_string(count);
  const double boards = static_cast<double>(g.Boards);
  return {g.Group.empty() ? "(none)" : g.Group, std::to_string(g.Attempts), std::to_string(g.Boards),
          Format("%.1f %%", 100.0 * g.LastCompleted / boards), Format("%.1f %%", 100.0 * g.FirstCompleted / boards),
          failures};
}

// Rows under their header (rows[0]) as a table (cut: the column cut to
// fit), CSV, or JSON objects whose first field is named first.
void PrintRows(const std::vector<std::vector<std::string>>& rows, size_t cut, const char* first, TFormat format,
               TCliContext& context) {
  if (format == fmTable) {
    PrintTable(context.Out, rows, cut, context.TerminalWidth);
    return;
  }
  for (size_t i = format == fmCsv ? 0 : 1; i < rows.size(); ++i) {
    if (format == fmCsv) {
      context.Out << CsvLine(rows[i]) << "\n";
      continue;
    }
    TJsonLine line;
    line.Text(first, rows[i][0]);
    for (size_t k = 1; k < rows[i].size(); ++k) line.Text(rows[0][k].c_str(), rows[i][k]);
    context.Out << line.Str() << "\n";
  }
}

void Summary(const std::vector<TSummaryRow>& summary, const std::string& by, TFormat format, TCliContext& context) {
  std::vector<std::vector<std::string>> rows{
      {by.empty() ? "records" : by, "attempts", "boards", "yield", "first_pass_yield", "failures"}};
  for (const TSummaryRow& group : summary) rows.push_back(SummaryRow(group));
  PrintRows(rows, 5, "group", format, context);
}

// Each station's lease of each counter: who holds it (station/process),
// how many numbers, the lowest and highest, since when.
void Leases(const std::vector<TRecordStore::TLeaseRow>& leases, TFormat format, TCliContext& context) {
  std::vector<std::vector<std::string>> rows{{"holder", "counter", "numbers", "lowest", "highest", "since"}};
  for (const TRecordStore::TLeaseRow& l : leases)
    rows.push_back({l.Holder, l.Counter, std::to_string(l.Count), std::to_string(l.Lowest), std::to_string(l.Highest),
                    l.Since});
  if (format == fmTable && leases.empty()) {
    context.Out << "No numbers are leased.\n";
    return;
  }
  PrintRows(rows, 0, "holder", format, context);
}

int ListLeases(TRecordStore& store, const std::string& target, TFormat format, TCliContext& context) {
  std::vector<TRecordStore::TLeaseRow> leases;
  if (!store.Leases(leases)) throw EKelvoError("Cannot read the records " + ShownTarget(target), store.Failure());
  Leases(leases, format, context);
  return esOk;
}

// A record from a results file keeps every column it has; one without an id
// (a file of an older kelvo) gets one made from its own fields, so that the
// same file imported twice is stored once.
std::string ContentId(const TRecord& r) {
  std::string all;
  for (const TRecordColumn& c : RecordColumns()) all += FieldText(r, c) + '\x1f';
  const std::string hash = crypto::Sha256Text(reinterpret_cast<const uint8_t*>(all.data()), all.size());
  return hash.substr(0, 8) + "-" + hash.substr(8, 4) + "-8" + hash.substr(13, 3) + "-" + hash.substr(16, 4) + "-" +
         hash.substr(20, 12);
}

int Import(const TParsed& p, const std::string& from, const std::string& target, TCliContext& context) {
  std::vector<TRecord> records;
  std::string reason;
  // The whole file or nothing of it: a line cut short is refused before a
  // record is written.
  std::vector<std::string> results{"port gone"};
  for (int r = orCompleted; r <= orNoValues; ++r) results.emplace_back(ResultKind(static_cast<TOperationResult>(r)).Name);
  if (!ReadCsvRecords(from, TRecordFilter{}, records, reason, &results))
    throw EKelvoError("Cannot read the results " + from, reason);
  const std::unique_ptr<TRecordStore> store = Open(p, target, context);
  for (TRecord& r : records) {
    if (r.Id.empty()) r.Id = ContentId(r);
    if (!store->Write(r)) {
      context.Err << "kelvo: cannot write the records " << ShownTarget(target) << ": " << store->Failure() << "\n";
      return esRecords;
    }
  }
  context.Err << "kelvo: " << records.size() << " records from " << from << " in " << ShownTarget(target) << "\n";
  return esOk;
}

}  // namespace

TStoreOptions RecordStoreOptions(const TParsed& p, const std::string& target, TCliContext& context) {
  TStoreOptions options;
  options.Stop = context.Stop;
  options.LockWaitMs = context.RecordLockWaitMs;
  // (A command that keeps nothing, the line's page, has no --spool.)
  if (p.HasNamed("--spool")) options.Spool = p.Value(options::Spool);
  if (p.Has(options::ResultsPasswordFile)) {
    if (StoreKindOf(target) != skOdbc)
      throw EUsage("--results-password-file is for a database server (odbc:...), not " + target);
    options.Password = PasswordFromFile(p.Value(options::ResultsPasswordFile));
  } else if (StoreKindOf(target) == skOdbc) {
    options.Password = context.Environment("KELVO_RESULTS_PASSWORD");
  }
  return options;
}

int Records(const TParsed& p, TCliContext& context) {
  const std::vector<std::string>& args = p.Positional;
  if (!args.empty() && args[0] == "import") {
    if (args.size() != 3) throw EUsage("records import takes OLD.csv and TARGET");
    return Import(p, args[1], args[2], context);
  }
  const std::string target = p.One("records target");
  if (p.Has(options::Flush)) return FlushSpool(p, target, context);
  const TFormat format = FormatOf(p, context);
  const std::string by = p.Value(options::SummaryBy);
  if (!SummaryGroupKnown(by)) throw EUsage("--by takes lot, station, day or file, not '" + by + "'");
  // Every option read before the store is opened: a usage error makes no file.
  const TRecordFilter filter = FilterOf(p);
  if (p.Has(options::RecordsLeases) && StoreKindOf(target) == skCsv)
    throw EUsage("--leases lists a database's leases; " + target + " is a CSV file");
  const std::unique_ptr<TRecordStore> store = Open(p, target, context);
  if (p.Has(options::RecordsLeases)) return ListLeases(*store, target, format, context);
  if (p.Has(options::Summary) || !by.empty()) {
    std::vector<TSummaryRow> rows;
    if (!store->Summarize(filter, by, rows))
      throw EKelvoError("Cannot read the records " + ShownTarget(target), store->Failure());
    Summary(rows, by, format, context);
    return esOk;
  }
  std::vector<TRecord> records;
  if (!store->Read(filter, records))
    throw EKelvoError("Cannot read the records " + ShownTarget(target), store->Failure());
  List(records, format, context);
  return esOk;
}

}  // namespace kelvo::cli
