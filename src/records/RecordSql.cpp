#include "records/RecordSql.h"

#include "records/Summary.h"

namespace kelvo {

std::string SummaryGroupSql(const std::string& by) {
  if (by == "lot") return "lot";
  if (by == "station") return "station";
  if (by == "day") return "substr(time, 1, 10)";
  if (by == "file") return "substr(file_sha256, 1, 16)";
  return "'all'";
}

std::string RecordColumnList() {
  std::string names;
  for (const TRecordColumn& column : RecordColumns()) names += (names.empty() ? "" : ",") + std::string(column.Name);
  return names;
}

std::string RecordParameterMarks() {
  std::string marks;
  for (size_t i = 0; i < RecordColumns().size(); ++i) marks += i ? ",?" : "?";
  return marks;
}

std::string RecordTableColumns(const char* textType, const char* numberType, const char* idConstraint) {
  std::string columns;
  for (const TRecordColumn& column : RecordColumns()) {
    const std::string name = column.Name;
    columns += (columns.empty() ? "" : ", ") + name + " " +
               (name == "record_id"  ? std::string(textType) + " " + idConstraint
                : column.Number ? std::string(numberType) + " NOT NULL DEFAULT 0"
                                : std::string(textType));
  }
  return columns;
}

std::string CounterTablesSql(const char* numberType) {
  const std::string n = numberType;
  return "CREATE TABLE IF NOT EXISTS kelvo_counters (name TEXT PRIMARY KEY, next_value " + n + " NOT NULL, step " + n +
         " NOT NULL, end_value " + n +
         " NOT NULL);"
         "CREATE TABLE IF NOT EXISTS kelvo_values (counter TEXT NOT NULL, value " + n +
         " NOT NULL, state TEXT NOT NULL, record_id TEXT NOT NULL, board TEXT, time TEXT, holder TEXT, "
         "PRIMARY KEY (counter, value));"
         "CREATE INDEX IF NOT EXISTS kelvo_values_record ON kelvo_values (record_id);";
}

namespace valuesql {
const char* const Reserve =
    "INSERT INTO kelvo_values (counter, value, state, record_id, board, time, holder) "
    "VALUES (?, ?, 'reserved', ?, ?, ?, ?)";
const char* const RecordOfBoard = "SELECT record_id FROM kelvo_values WHERE board = ? ORDER BY time DESC LIMIT 1";
const char* const RecordOfValue = "SELECT record_id FROM kelvo_values WHERE counter = ? AND value = ?";
const char* const NumbersOf = "SELECT counter, value, state, holder FROM kelvo_values WHERE record_id = ?";
const char* const ReserveAgain =
    "UPDATE kelvo_values SET state = 'reserved', record_id = ?, board = ?, holder = ?, time = ? WHERE record_id = ?";
const char* const Settle = "UPDATE kelvo_values SET state = ? WHERE record_id = ?";
const char* const Holders =
    "SELECT holder, COUNT(*) FROM kelvo_values WHERE state = 'reserved' AND substr(holder, 1, length(?)) = ? "
    "GROUP BY holder";
const char* const VoidHeld = "UPDATE kelvo_values SET state = 'void' WHERE state = 'reserved' AND holder = ?";

std::string HeldNumbers(const std::string& state, const std::string& holder) {
  if (state != "reserved") return std::string();
  return "they are reserved by " + (holder.empty() ? std::string("another kelvo") : holder) +
         " for a board it is programming";
}
}  // namespace valuesql

std::string RecordFilterSql(const TRecordFilter& filter, std::vector<std::string>& values, bool server) {
  std::string sql;
  const auto where = [&](const std::string& value, const char* condition) {
    if (value.empty()) return;
    sql += std::string(" AND ") + condition;
    values.push_back(value);
  };
  where(filter.Lot, "lot = ?");
  where(filter.Board, "board = ?");
  where(filter.Station, "station = ?");
  where(filter.Result, "result = ?");
  where(filter.Since, "time >= ?");
  where(filter.Until, "time < ?");
  where(filter.FileSha256, "file_sha256 = ?");
  for (const std::string& needle : filter.Values) {
    sql += server ? " AND strpos(board_values, ?) > 0" : " AND instr(board_values, ?) > 0";
    values.push_back(needle);
  }
  // A port, and a station's boards on it ("PORT #3").
  if (!filter.Port.empty()) {
    sql += " AND (port = ? OR substr(port, 1, length(?)) = ?)";
    values.insert(values.end(), {filter.Port, filter.Port + " #", filter.Port + " #"});
  }
  return sql;
}

const char* const BoardKeySql =
    "(CASE WHEN board <> '' THEN 'board ' || board ELSE 'port ' || COALESCE(station, '') || ' ' || COALESCE(port, '') "
    "END)";

std::string SummarySql(const std::string& by, const std::string& where, const char* order) {
  // The whole line's attempts (no group) in the order of the boards' index.
  return "SELECT " + SummaryGroupSql(by) + " AS g, " + BoardKeySql + " AS b, result" + where + " ORDER BY " +
         (SummaryGroupKnown(by) && !by.empty() ? "g, " : "") + BoardKeySql + ", time, " + order;
}

}  // namespace kelvo
