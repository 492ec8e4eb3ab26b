/*
 * Builds the SQL text the record stores share: column lists and table definitions derived from
 * RecordColumns, filter and order fragments with their bind values, fixed statements for the table
 * of reserved numbers, and the board tally. BoardTallyStatements gives per-record trigger bodies
 * that update the tally as records arrive, and BoardTallyFromRecordsSql rebuilds it from the
 * records table. Values are bound in the order each builder wrote its marks.
 */
#include "records/RecordSql.h"

#include "records/Summary.h"

namespace kelvo {

// "day" takes the date part of the ISO time and "file" the first 16 characters of file_sha256; any
// other name gives the constant 'all', which puts every record in one group.
std::string SummaryGroupSql(const std::string& by) {
  if (by == "lot") return "lot";
  if (by == "station") return "station";
  if (by == "day") return "substr(time, 1, 10)";
  if (by == "file") return "substr(file_sha256, 1, 16)";
  return "'all'";
}

std::string RecordColumnList() {
  std::string names;
  // Joins the names with commas in RecordColumns order. RecordParameterMarks gives one mark per
  // column, so an INSERT built from both binds the fields in that same order.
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
    // record_id takes the caller's constraint, number columns are NOT NULL DEFAULT 0, and text
    // columns may be null. With INTEGER as the number type, exit reads "exit INTEGER NOT NULL
    // DEFAULT 0".
    columns += (columns.empty() ? "" : ", ") + name + " " +
               (name == "record_id"  ? std::string(textType) + " " + idConstraint
                : column.Number ? std::string(numberType) + " NOT NULL DEFAULT 0"
                                : std::string(textType));
  }
  return columns;
}

std::string CounterTablesSql(const char* numberType) {
  const std::string n = numberType;
  // Holds several statements separated by semicolons. Each kelvo_values row is one number of one
  // counter, keyed by that pair, with its state, record and holder; the record_id index serves the
  // lookups by record below.
  return "CREATE TABLE IF NOT EXISTS kelvo_counters (name TEXT PRIMARY KEY, next_value " + n + " NOT NULL, step " + n +
         " NOT NULL, end_value " + n +
         " NOT NULL);"
         "CREATE TABLE IF NOT EXISTS kelvo_values (counter TEXT NOT NULL, value " + n +
         " NOT NULL, state TEXT NOT NULL, record_id TEXT NOT NULL, board TEXT, time TEXT, holder TEXT, "
         "PRIMARY KEY (counter, value));"
         "CREATE INDEX IF NOT EXISTS kelvo_values_record ON kelvo_values (record_id);"
         // Numbers given back, handed out again lowest first; each holder's lease.
         "CREATE INDEX IF NOT EXISTS kelvo_values_state ON kelvo_values (counter, state, value);";
}

namespace valuesql {
const char* const Reserve =
    "INSERT INTO kelvo_values (counter, value, record_id, board, time, holder, state) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
const char* const RecordOfBoard = "SELECT record_id FROM kelvo_values WHERE board = ? ORDER BY time DESC LIMIT 1";
const char* const RecordOfValue = "SELECT record_id FROM kelvo_values WHERE counter = ? AND value = ?";
const char* const NumbersOf = "SELECT counter, value, state, holder FROM kelvo_values WHERE record_id = ?";
// Moves every number of the record named by the last bind to a new record, board, holder and time,
// and sets it back to reserved.
const char* const ReserveAgain =
    "UPDATE kelvo_values SET state = 'reserved', record_id = ?, board = ?, holder = ?, time = ? WHERE record_id = ?";
const char* const Settle = "UPDATE kelvo_values SET state = ? WHERE record_id = ?";
// The holder prefix is bound twice, once for its length and once to compare, so reserved or leased
// numbers are counted per holder whose name begins with it.
const char* const Holders =
    "SELECT holder, COUNT(*) FROM kelvo_values WHERE state IN ('reserved', 'leased') AND substr(holder, 1, length(?)) = ? "
    "GROUP BY holder";
const char* const VoidHeld =
    "UPDATE kelvo_values SET state = 'void' WHERE state IN ('reserved', 'leased') AND holder = ?";
// Takes only a leased or void number that no record holds yet; zero changed rows means it was not
// free.
const char* const TakeLeased =
    "UPDATE kelvo_values SET state = 'reserved', record_id = ?, board = ?, time = ? "
    "WHERE counter = ? AND value = ? AND state IN ('leased', 'void') AND record_id = ''";
const char* const GiveBack =
    "UPDATE kelvo_values SET state = 'returned', holder = NULL, time = ? "
    "WHERE counter = ? AND value = ? AND state = 'leased' AND record_id = ''";
// Returns one row per holder and counter: the count of leased numbers, the lowest and highest
// value, and the earliest time.
const char* const Leases =
    "SELECT holder, counter, COUNT(*), MIN(value), MAX(value), MIN(time) FROM kelvo_values "
    "WHERE state = 'leased' GROUP BY holder, counter ORDER BY holder, counter";

std::string HeldNumbers(const std::string& state, const std::string& holder) {
  // Gives a reason only for a reserved number and an empty string otherwise; an empty holder gets
  // a generic name.
  if (state != "reserved") return std::string();
  return "they are reserved by " + (holder.empty() ? std::string("another kelvo") : holder) +
         " for a board it is programming";
}
}  // namespace valuesql

std::string RecordFilterSql(const TRecordFilter& filter, std::vector<std::string>& values, bool server) {
  std::string sql;
  // Each non-empty field appends an " AND" clause and pushes its value, so the values stay in the
  // same order as the marks.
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
  if (filter.FailedOnly) sql += " AND result <> 'completed'";
  for (const std::string& needle : filter.Values) {
    // Uses strpos for the server and instr otherwise; both find the needle anywhere in
    // board_values.
    sql += server ? " AND strpos(board_values, ?) > 0" : " AND instr(board_values, ?) > 0";
    values.push_back(needle);
  }
  // A port, and a station's boards on it ("PORT #3").
  if (!filter.Port.empty()) {
    sql += " AND (port = ? OR substr(port, 1, length(?)) = ?)";
    // Three marks take three binds: Port "/dev/ttyUSB0" is bound as is, then "/dev/ttyUSB0 #"
    // twice, once for its length and once for the prefix compare.
    values.insert(values.end(), {filter.Port, filter.Port + " #", filter.Port + " #"});
  }
  return sql;
}

namespace {

// The groupings of the tally and their groups, over a record's columns
// ("%" stands for where they are: "NEW." in a trigger).
struct TGrouping {
  const char* Kind;
  const char* Group;
};
// Missing values become empty strings, so rows with a null column still fall into one group.
constexpr TGrouping Groupings[] = {{"all", "'all'"},
                                   {"lot", "COALESCE(%lot, '')"},
                                   {"station", "COALESCE(%station, '')"},
                                   {"day", "substr(COALESCE(%time, ''), 1, 10)"},
                                   {"file", "substr(COALESCE(%file_sha256, ''), 1, 16)"}};
// A board's tally key is "board B" when the board is named; otherwise it is "port" followed by
// station and port. A null board fails the <> test and also takes the port form.
constexpr const char* BoardOf =
    "(CASE WHEN %board <> '' THEN 'board ' || %board ELSE 'port ' || COALESCE(%station, '') || ' ' || "
    "COALESCE(%port, '') END)";

std::string On(const std::string& expression, const std::string& where) {
  std::string text;
  // Replaces every %, so On("COALESCE(%lot, '')", "NEW.") gives COALESCE(NEW.lot, ''), and an
  // empty where gives the bare column.
  for (const char c : expression) text += c == '%' ? where : std::string(1, c);
  return text;
}

}  // namespace

std::string BoardTallyTablesSql(const char* numberType) {
  const std::string n = numberType;
  // kelvo_boards holds each board's attempts and whether its first and last attempts completed;
  // kelvo_failures counts failed attempts per result; kelvo_groups sums the boards of each group.
  return "CREATE TABLE IF NOT EXISTS kelvo_boards (kind TEXT NOT NULL, grp TEXT NOT NULL, board TEXT NOT NULL, "
         "attempts " + n + " NOT NULL, first_time TEXT NOT NULL, first_good " + n + " NOT NULL, last_time TEXT NOT NULL, "
         "last_good " + n + " NOT NULL, PRIMARY KEY (kind, grp, board));"
         "CREATE TABLE IF NOT EXISTS kelvo_failures (kind TEXT NOT NULL, grp TEXT NOT NULL, result TEXT NOT NULL, "
         "attempts " + n + " NOT NULL, PRIMARY KEY (kind, grp, result));"
         "CREATE TABLE IF NOT EXISTS kelvo_groups (kind TEXT NOT NULL, grp TEXT NOT NULL, boards " + n +
         " NOT NULL, attempts " + n + " NOT NULL, first_good " + n + " NOT NULL, last_good " + n +
         " NOT NULL, PRIMARY KEY (kind, grp));";
}

const char* const GroupTallyOnNewBoard =
    "INSERT INTO kelvo_groups (kind, grp, boards, attempts, first_good, last_good) VALUES (NEW.kind, NEW.grp, 1, "
    "NEW.attempts, NEW.first_good, NEW.last_good) ON CONFLICT (kind, grp) DO UPDATE SET boards = kelvo_groups.boards + 1, "
    "attempts = kelvo_groups.attempts + excluded.attempts, first_good = kelvo_groups.first_good + excluded.first_good, "
    "last_good = kelvo_groups.last_good + excluded.last_good";
// A changed board row adds its new counts minus its old ones; the group's board count stays the
// same, since it is the same board.
const char* const GroupTallyOnChangedBoard =
    "UPDATE kelvo_groups SET attempts = attempts + NEW.attempts - OLD.attempts, first_good = first_good + "
    "NEW.first_good - OLD.first_good, last_good = last_good + NEW.last_good - OLD.last_good WHERE kind = NEW.kind AND "
    "grp = NEW.grp";

std::vector<std::string> BoardTallyStatements() {
  std::vector<std::string> statements;
  const std::string good = "(CASE WHEN NEW.result = 'completed' THEN 1 ELSE 0 END)";
  const std::string time = "COALESCE(NEW.time, '')";
  for (const TGrouping& g : Groupings) {
    const std::string kind = std::string("'") + g.Kind + "'", group = On(g.Group, "NEW.");
    // An attempt earlier than the board's first (a record sent late from a
    // spool) is its first now; one as late as its last or later, its last.
    statements.push_back(
        "INSERT INTO kelvo_boards (kind, grp, board, attempts, first_time, first_good, last_time, last_good) VALUES (" +
        kind + ", " + group + ", " + On(BoardOf, "NEW.") + ", 1, " + time + ", " + good + ", " + time + ", " + good +
        ") ON CONFLICT (kind, grp, board) DO UPDATE SET attempts = kelvo_boards.attempts + 1, "
        "first_good = CASE WHEN excluded.first_time < kelvo_boards.first_time THEN excluded.first_good "
        "ELSE kelvo_boards.first_good END, "
        "first_time = CASE WHEN excluded.first_time < kelvo_boards.first_time THEN excluded.first_time "
        "ELSE kelvo_boards.first_time END, "
        "last_good = CASE WHEN excluded.last_time >= kelvo_boards.last_time THEN excluded.last_good "
        "ELSE kelvo_boards.last_good END, "
        "last_time = CASE WHEN excluded.last_time >= kelvo_boards.last_time THEN excluded.last_time "
        "ELSE kelvo_boards.last_time END");
    // The SELECT without FROM yields a row only for a result other than completed, so a completed
    // record adds nothing; a null result counts under ''.
    statements.push_back("INSERT INTO kelvo_failures (kind, grp, result, attempts) SELECT " + kind + ", " + group +
                         ", COALESCE(NEW.result, ''), 1 WHERE COALESCE(NEW.result, '') <> 'completed' "
                         "ON CONFLICT (kind, grp, result) DO UPDATE SET attempts = kelvo_failures.attempts + 1");
  }
  return statements;
}

// The statements must run in the returned order: kelvo_groups is emptied before kelvo_boards is
// refilled, so the boards' trigger builds the groups from zero. The window spans the whole
// partition, so LAST_VALUE sees the latest row, and DISTINCT folds each board's identical rows
// into one. A board that failed and then completed gives attempts 2, first_good 0, last_good 1.
std::vector<std::string> BoardTallyFromRecordsSql(const char* order) {
  std::string attempts, failures;
  for (const TGrouping& g : Groupings) {
    // Produces one row per record and grouping: t is its time and o the caller's tie-break column.
    attempts += std::string(attempts.empty() ? "" : " UNION ALL ") + "SELECT '" + g.Kind + "' AS kind, " +
                On(g.Group, "") + " AS grp, " + On(BoardOf, "") + " AS board, COALESCE(time, '') AS t, " + order +
                " AS o, CASE WHEN result = 'completed' THEN 1 ELSE 0 END AS good FROM records";
    failures += std::string(failures.empty() ? "" : " UNION ALL ") + "SELECT '" + g.Kind + "' AS kind, " +
                On(g.Group, "") + " AS grp, COALESCE(result, '') AS result FROM records WHERE COALESCE(result, '') <> "
                "'completed'";
  }
  // The groups' tally follows from the boards' by its own trigger.
  return {"DELETE FROM kelvo_groups", "DELETE FROM kelvo_boards",
          "INSERT INTO kelvo_boards (kind, grp, board, attempts, first_time, first_good, last_time, last_good) "
          "SELECT DISTINCT kind, grp, board, COUNT(*) OVER w, FIRST_VALUE(t) OVER w, FIRST_VALUE(good) OVER w, "
          "LAST_VALUE(t) OVER w, LAST_VALUE(good) OVER w FROM (" + attempts + ") a WINDOW w AS (PARTITION BY kind, grp, "
          "board ORDER BY t, o ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)",
          "DELETE FROM kelvo_failures",
          "INSERT INTO kelvo_failures (kind, grp, result, attempts) SELECT kind, grp, result, COUNT(*) FROM (" +
              failures + ") f GROUP BY kind, grp, result"};
}

const char* const TallyBoardsSql =
    "SELECT grp, boards, attempts, first_good, last_good FROM kelvo_groups WHERE kind = ? ORDER BY grp";
const char* const TallyFailuresSql = "SELECT grp, result, attempts FROM kelvo_failures WHERE kind = ?";

// True only when every field is empty, false or zero, so nothing is excluded or limited.
bool AllRecords(const TRecordFilter& f) {
  return f.Lot.empty() && f.Board.empty() && f.Port.empty() && f.Station.empty() && f.Result.empty() &&
         f.Since.empty() && f.Until.empty() && f.FileSha256.empty() && f.Values.empty() && !f.FailedOnly &&
         f.Newest == 0;
}

std::string RecordOrderSql(const TRecordFilter& filter, const char* order) {
  // Sorts oldest first, with the caller's column breaking ties in time. With Newest 50, rows come
  // newest first, cut off by LIMIT 50.
  if (filter.Newest == 0) return std::string(" ORDER BY time, ") + order;
  return std::string(" ORDER BY time DESC, ") + order + " DESC LIMIT " + std::to_string(filter.Newest);
}

const char* const BoardKeySql =
    "(CASE WHEN board <> '' THEN 'board ' || board ELSE 'port ' || COALESCE(station, '') || ' ' || COALESCE(port, '') "
    "END)";

// where is appended as given. Rows are sorted by group only when SummaryGroupKnown accepts a
// non-empty by, then by board key and time, so each board's attempts come together in time order.
std::string SummarySql(const std::string& by, const std::string& where, const char* order) {
  // The whole line's attempts (no group) in the order of the boards' index.
  return "SELECT " + SummaryGroupSql(by) + " AS g, " + BoardKeySql + " AS b, result" + where + " ORDER BY " +
         (SummaryGroupKnown(by) && !by.empty() ? "g, " : "") + BoardKeySql + ", time, " + order;
}

}  // namespace kelvo
