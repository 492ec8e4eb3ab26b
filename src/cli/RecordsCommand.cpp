// kelvo records: what a store holds, listed newest first with filters, as a
// table fitted to the terminal, CSV or JSON lines; summed up by lot, station,
// day or file; and a results file imported into any store.
#include <algorithm>
#include <map>
#include <ostream>

#include "base/Errors.h"
#include "base/Text.h"
#include "cli/Commands.h"
#include "cli/Json.h"
#include "records/RecordStore.h"
#include "records/Stores.h"
#include "signing/Crypto.h"

namespace kelvo::cli {

namespace {

enum TFormat : uint8_t { fmTable, fmCsv, fmJson };

TFormat FormatOf(const TParsed& p, const TCliContext& context) {
  const std::string format = p.Value(options::RecordsFormat, context.OutIsTerminal ? "table" : "csv");
  if (format == "table") return fmTable;
  if (format == "csv") return fmCsv;
  if (format == "json") return fmJson;
  throw EUsage("--format takes table, csv or json, not '" + format + "'");
}

TRecordFilter FilterOf(const TParsed& p) {
  TRecordFilter f;
  f.Lot = p.Value(options::Lot);
  f.Board = p.Value(options::Board);
  f.Port = p.Value(options::RecordsPort);
  f.Station = p.Value(options::StationName);
  f.Result = p.Value(options::RecordsResult);
  f.Since = p.Value(options::Since);
  f.Until = p.Value(options::Until);
  f.FileSha256 = p.Value(options::FileSha256);
  return f;
}

std::unique_ptr<TRecordStore> Open(const std::string& target, TCliContext& context) {
  std::string reason;
  std::unique_ptr<TRecordStore> store = OpenRecordStore(target, {context.Stop, context.RecordLockWaitMs}, reason);
  if (!store) throw EKelvoError("Cannot open the records " + target, reason);
  return store;
}

std::string CsvField(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string line;
  for (const std::string& f : fields) line += (line.empty() ? "" : ",") + CsvField(f);
  return line;
}

// Rows of text as columns padded to their widest, the widest column cut to
// fit width (with "~" where it was cut).
void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows, size_t cut, int width) {
  if (rows.empty()) return;
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  size_t total = 0;
  for (const size_t w : widths) total += w + 2;
  if (total > static_cast<size_t>(width) && widths[cut] > 8)
    widths[cut] = std::max<size_t>(8, widths[cut] - std::min(widths[cut] - 8, total - static_cast<size_t>(width)));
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

void List(const std::vector<TRecord>& records, TFormat format, TCliContext& context) {
  if (format == fmCsv) {
    std::vector<std::string> header;
    for (const TRecordColumn& c : RecordColumns()) header.emplace_back(c.Name);
    context.Out << CsvLine(header) << "\n";
  }
  std::vector<std::vector<std::string>> rows{{"time", "port", "result", "exit", "lot", "board", "station"}};
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    if (format == fmTable) {
      rows.push_back({r->Time, r->Port, r->Result, std::to_string(r->Exit), r->Lot, r->Board, r->Station});
    } else if (format == fmCsv) {
      std::vector<std::string> fields;
      for (const TRecordColumn& c : RecordColumns()) fields.push_back(FieldText(*r, c));
      context.Out << CsvLine(fields) << "\n";
    } else {
      TJsonLine line;
      for (const TRecordColumn& c : RecordColumns())
        if (c.Text) line.Text(c.Name, (*r).*c.Text);
        else line.Signed(c.Name, (*r).*c.Number);
      context.Out << line.Str() << "\n";
    }
  }
  if (format == fmTable) PrintTable(context.Out, rows, 1, context.TerminalWidth > 0 ? context.TerminalWidth : 80);
}

// A board: its identity when one was given, else its port (a station's port
// and board number).
std::string BoardKey(const TRecord& r) { return r.Board.empty() ? "port " + r.Port : "board " + r.Board; }

std::string GroupKey(const TRecord& r, const std::string& by) {
  if (by == "lot") return r.Lot;
  if (by == "station") return r.Station;
  if (by == "day") return r.Time.substr(0, 10);
  if (by == "file") return r.FileSha256.substr(0, 16);
  return "all";
}

struct TGroup {
  uint64_t Attempts = 0;
  std::map<std::string, std::pair<bool, bool>> Boards;  // first attempt good, last attempt good
  std::map<std::string, uint64_t> Failures;             // by result
};

void Summary(const std::vector<TRecord>& records, const std::string& by, TFormat format, TCliContext& context) {
  std::map<std::string, TGroup> groups;
  for (const TRecord& r : records) {  // oldest first: the first attempt, then the last
    TGroup& g = groups[GroupKey(r, by)];
    ++g.Attempts;
    const bool good = r.Result == "completed";
    const auto [board, added] = g.Boards.emplace(BoardKey(r), std::make_pair(good, good));
    board->second.second = good;
    if (!good) ++g.Failures[r.Result];
  }
  std::vector<std::vector<std::string>> rows{
      {by.empty() ? "records" : by, "attempts", "boards", "yield", "first_pass_yield", "failures"}};
  for (const auto& [key, g] : groups) {
    uint64_t last = 0, first = 0;
    for (const auto& [name, outcome] : g.Boards) {
      first += outcome.first ? 1 : 0;
      last += outcome.second ? 1 : 0;
    }
    const double boards = static_cast<double>(g.Boards.size());
    std::string failures;
    for (const auto& [result, count] : g.Failures)
      failures += (failures.empty() ? "" : "; ") + result + " " + std::to_string(count);
    rows.push_back({key.empty() ? "(none)" : key, std::to_string(g.Attempts), std::to_string(g.Boards.size()),
                    Format("%.1f %%", 100.0 * last / boards), Format("%.1f %%", 100.0 * first / boards), failures});
  }
  if (format == fmTable) {
    PrintTable(context.Out, rows, 5, context.TerminalWidth > 0 ? context.TerminalWidth : 80);
  } else if (format == fmCsv) {
    for (const auto& row : rows) context.Out << CsvLine(row) << "\n";
  } else {
    for (size_t i = 1; i < rows.size(); ++i)
      context.Out << TJsonLine()
                         .Text("group", rows[i][0])
                         .Text("attempts", rows[i][1])
                         .Text("boards", rows[i][2])
                         .Text("yield", rows[i][3])
                         .Text("first_pass_yield", rows[i][4])
                         .Text("failures", rows[i][5])
                         .Str()
                  << "\n";
  }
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

int Import(const std::string& from, const std::string& target, TCliContext& context) {
  std::vector<TRecord> records;
  std::string reason;
  if (!ReadCsvRecords(from, TRecordFilter{}, records, reason)) throw EKelvoError("Cannot read the results " + from, reason);
  const std::unique_ptr<TRecordStore> store = Open(target, context);
  for (TRecord& r : records) {
    if (r.Id.empty()) r.Id = ContentId(r);
    if (!store->Write(r)) {
      context.Err << "kelvo: cannot write the records " << target << ": " << store->Failure() << "\n";
      return esRecords;
    }
  }
  context.Err << "kelvo: " << records.size() << " records from " << from << " in " << target << "\n";
  return esOk;
}

}  // namespace

int Records(const TParsed& p, TCliContext& context) {
  const std::vector<std::string>& args = p.Positional;
  if (!args.empty() && args[0] == "import") {
    if (args.size() != 3) throw EUsage("records import takes OLD.csv and TARGET");
    return Import(args[1], args[2], context);
  }
  const std::string target = p.One("records target");
  const TFormat format = FormatOf(p, context);
  const std::unique_ptr<TRecordStore> store = Open(target, context);
  std::vector<TRecord> records;
  if (!store->Read(FilterOf(p), records)) throw EKelvoError("Cannot read the records " + target, store->Failure());
  const std::string by = p.Value(options::SummaryBy);
  if (!by.empty() && by != "lot" && by != "station" && by != "day" && by != "file")
    throw EUsage("--by takes lot, station, day or file, not '" + by + "'");
  if (p.Has(options::Summary) || !by.empty()) Summary(records, by, format, context);
  else List(records, format, context);
  return esOk;
}

}  // namespace kelvo::cli
