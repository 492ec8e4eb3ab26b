// The store on a database server, reached through ODBC (unixODBC here, the
// system's odbc32 on Windows). One record one transaction (the connection
// commits each statement), every value a bound parameter, text passed as
// UTF-16 so that any text arrives as it was whatever the driver's code
// page (this system's own text, UTF-8 or the ANSI code page, converted). The schema is the tool's: made on first use in one transaction, its
// version kept in kelvo_schema; a database whose records table kelvo did not
// make is refused, never altered. A connection that failed is dropped and
// made again at the next call.
#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "base/NativeText.h"
#include "base/Text.h"
#include "records/RecordSql.h"
#include "records/Stores.h"

namespace kelvo {

namespace {

// 1: the records and their indexes; 2: the numbers handed out; 3: each
// board's values in its record, and who holds a reservation; 4: the boards'
// tally, kept by a trigger; 5: how long a board waited for its values, and
// numbers leased ahead and given back.
constexpr int SchemaVersion = 5;
constexpr SQLULEN LoginTimeoutS = 5;
constexpr SQLULEN QueryTimeoutS = 10;

// A handle of one of ODBC's kinds, freed with it; a connection is closed first.
class THandle {
 public:
  THandle() = default;
  THandle(SQLSMALLINT type, SQLHANDLE parent) : Type(type) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &Handle))) Handle = SQL_NULL_HANDLE;
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  ~THandle() { Free(); }
  void Free() {
    if (Handle == SQL_NULL_HANDLE) return;
    if (Type == SQL_HANDLE_DBC && Connected) SQLDisconnect(Handle);
    SQLFreeHandle(Type, Handle);
    Handle = SQL_NULL_HANDLE;
    Connected = false;
  }
  SQLHANDLE Get() const { return Handle; }
  SQLSMALLINT Kind() const { return Type; }
  bool Connected = false;

 private:
  SQLSMALLINT Type = SQL_HANDLE_STMT;
  SQLHANDLE Handle = SQL_NULL_HANDLE;
};

// A statement run: SQL_NO_DATA is a statement that changed no row (a
// DELETE of an empty table), no failure.
bool Executed(SQLHANDLE statement) {
  const SQLRETURN done = SQLExecute(statement);
  return SQL_SUCCEEDED(done) || done == SQL_NO_DATA;
}

// What the driver says of a call that failed: its SQLSTATE and its text.
struct TDiagnostic {
  std::string State, Text;
};

// A driver's text on one line: it may span several, indented.
std::string OneLine(const char* text) {
  std::string line;
  for (const char* c = text; *c; ++c) {
    const bool space = *c == '\n' || *c == '\r' || *c == '\t' || *c == ' ';
    if (!space) line += *c;
    else if (!line.empty() && line.back() != ' ') line += ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

TDiagnostic DiagnosticOf(const THandle& handle) {
  TDiagnostic diagnostic;
  SQLCHAR state[6] = {};
  SQLCHAR text[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  for (SQLSMALLINT record = 1; SQL_SUCCEEDED(SQLGetDiagRec(handle.Kind(), handle.Get(), record, state, &native, text,
                                                           sizeof text, &length));
       ++record) {
    if (record == 1) diagnostic.State = reinterpret_cast<const char*>(state);
    const std::string line = OneLine(reinterpret_cast<const char*>(text));
    if (!line.empty()) diagnostic.Text += (diagnostic.Text.empty() ? "" : "; ") + line;
  }
  if (diagnostic.Text.empty()) diagnostic.Text = "the driver gave no reason";
  return diagnostic;
}

// Whether a failed connection's text is a server's refusal rather than its
// silence.
bool Refusal(const std::string& text) {
  std::string lower;
  for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"authentication", "password", "does not exist", "pg_hba", "permission denied", "login failed"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// A statement's parameter: a text, or a number.
struct TParam {
  TParam(std::string text) : Text(std::move(text)) {}  // NOLINT(google-explicit-constructor): a value as it is written
  TParam(const char* text) : Text(text) {}            // NOLINT(google-explicit-constructor)
  TParam(int64_t number) : Number(number), IsNumber(true) {}  // NOLINT(google-explicit-constructor)
  static TParam Null() {
    TParam null("");
    null.IsNull = true;
    return null;
  }
  std::string Text;
  int64_t Number = 0;
  bool IsNumber = false, IsNull = false;
};

// One statement's parameters, kept alive until it has run.
struct TParameters {
  std::vector<std::u16string> Texts;
  std::vector<SQLLEN> Lengths;
  std::vector<int64_t> Numbers;
};

class TOdbcStore : public TRecordStore {
 public:
  TOdbcStore(std::string connection, std::string password, bool readOnly = false)
      : Connection(std::move(connection)), Password(std::move(password)), ReadOnly(readOnly) {}

  // Connected, and the schema there (made when new); false with the reason,
  // and Unreachable() telling a server that did not answer from one that
  // refused.
  bool Open(std::string& reason) {
    if (!Connect(reason)) return false;
    // Read only: the session's transactions are, on the server's word.
    if (ReadOnly && !Query("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", {}, reason, nullptr)) return false;
    for (int attempt = 0;; ++attempt) {
      const int schema = Schema(reason);
      if (schema >= 0) return schema > 0;
      // Another station made the tables meanwhile: look again.
      if (attempt == 2) return false;
    }
  }

  bool Unreachable() const { return FUnreachable; }

  bool Write(const TRecord& record) override {
    if (!record.Settles.empty()) return WriteSettled(record);
    std::string reason;
    if (!Connect(reason)) return Failed(reason);
    THandle statement(SQL_HANDLE_STMT, Dbc->Get());
    TParameters parameters;
    const std::string sql = "INSERT INTO records (" + RecordColumnList() + ") VALUES (" + RecordParameterMarks() + ")";
    if (!Prepare(statement, sql, reason)) return Failed(reason);
    SQLUSMALLINT index = 1;
    parameters.Texts.reserve(RecordColumns().size());
    parameters.Numbers.reserve(RecordColumns().size());
    parameters.Lengths.reserve(RecordColumns().size());
    for (const TRecordColumn& column : RecordColumns()) {
      if (column.Number) BindNumber(statement, index++, record.*column.Number, parameters);
      else BindText(statement, index++, record.*column.Text, parameters,
                    column.Text == &TRecord::Values && record.Values.empty());
    }
    if (SQL_SUCCEEDED(SQLExecute(statement.Get()))) return Written();
    const TDiagnostic diagnostic = DiagnosticOf(statement);
    // The id is the key: a record there already (a spool sent again) is
    // stored once, and that is no failure.
    if (diagnostic.State.rfind("23", 0) == 0) return Written();
    return Failed(Lost(diagnostic, statement));
  }

  // The record and its numbers' fate together, or neither; a record there
  // already (a spool sent again) is no failure of the transaction.
  bool WriteSettled(const TRecord& record) {
    std::vector<TParam> values;
    for (const TRecordColumn& column : RecordColumns())
      values.push_back(column.Number                                              ? TParam(record.*column.Number)
                       : column.Text == &TRecord::Values && record.Values.empty() ? TParam::Null()
                                                                                   : TParam(record.*column.Text));
    return InTransaction([&](std::string& reason) {
      if (!Query("INSERT INTO records (" + RecordColumnList() + ") VALUES (" + RecordParameterMarks() +
                     ") ON CONFLICT (record_id) DO NOTHING",
                 values, reason, nullptr))
        return false;
      return Settled(record.Id, record.Board, record.Taken, record.Settles, reason);
    });
  }

  // A lease: numbers given back first, then the counter's sequence's next,
  // each leased in the statement that takes it; those past the counter's
  // end are spent as void, and the lease is short.
  TReserve Lease(const TCounter& counter, const std::string& holder, uint32_t count,
                 std::vector<uint64_t>& values) override {
    values.clear();
    std::string reason;
    const std::string sequence = SequenceOf(counter.Name);
    if (!Sequences.count(sequence) && !MakeSequence(counter, sequence, reason)) {
      Failed(reason);
      return rsFailed;
    }
    const auto take = [&values](THandle& row) {
      if (Text(row, 2) == "leased") values.push_back(static_cast<uint64_t>(Number(row, 1)));
    };
    const bool leased = TakeNumbers(counter, sequence, count, {"leased", "", "", holder}, reason, take);
    if (!leased) {
      values.clear();
      Failed(reason);
      return rsFailed;
    }
    if (!values.empty()) {
      Succeeded();
      return rsReserved;
    }
    Failed(Format("the counter %s has no numbers left (end %llu)", counter.Name.c_str(),
                  static_cast<unsigned long long>(counter.End)));
    return rsExhausted;
  }

  bool GiveBack(const std::string& counter, const std::vector<uint64_t>& values) override {
    return InTransaction([&](std::string& reason) {
      for (const uint64_t value : values)
        if (!Query(valuesql::GiveBack, {UtcNowText(), counter, Number64(value)}, reason, nullptr)) return false;
      return true;
    });
  }

  bool Spent(const std::string& recordId, const std::string& board,
             const std::vector<std::pair<std::string, uint64_t>>& taken) override {
    return InTransaction([&](std::string& reason) { return Settled(recordId, board, taken, "void", reason); });
  }

  bool Leases(std::vector<TLeaseRow>& rows) override {
    rows.clear();
    std::string reason;
    const auto number = [](THandle& row, SQLUSMALLINT column) { return static_cast<uint64_t>(Number(row, column)); };
    if (!Query(valuesql::Leases, {}, reason, [&](THandle& row) {
          rows.push_back({Text(row, 1), Text(row, 2), Text(row, 6), number(row, 3), number(row, 4), number(row, 5)});
        }))
      return Failed(reason);
    return Written();
  }

  bool Read(const TRecordFilter& filter, std::vector<TRecord>& records) override {
    std::vector<std::string> values;
    const std::string sql = "SELECT " + RecordColumnList() + " FROM records WHERE 1 = 1" +
                            RecordFilterSql(filter, values, true) + RecordOrderSql(filter, "seq");
    std::string reason;
    const size_t before = records.size();
    const bool ok = Query(sql, Params(values), reason, [&records](THandle& row) {
      TRecord record;
      SQLUSMALLINT index = 1;
      for (const TRecordColumn& column : RecordColumns()) {
        if (column.Number) record.*column.Number = Number(row, index++);
        else record.*column.Text = Text(row, index++);
      }
      records.push_back(std::move(record));
    });
    if (ok && filter.Newest) std::reverse(records.begin() + static_cast<std::ptrdiff_t>(before), records.end());
    return ok || Failed(reason);
  }

  bool Summarize(const TRecordFilter& filter, const std::string& by, std::vector<TSummaryRow>& rows) override {
    if (AllRecords(filter)) {
      // The whole line's summary from the boards' tally: a row a board.
      const std::string kind = by.empty() ? "all" : by;
      std::map<std::string, size_t> at;
      std::string reason;
      rows.clear();
      if (!Query(TallyBoardsSql, {kind}, reason,
                 [&](THandle& row) {
                   TSummaryRow r;
                   r.Group = Text(row, 1);
                   r.Boards = static_cast<uint64_t>(Number(row, 2));
                   r.Attempts = static_cast<uint64_t>(Number(row, 3));
                   r.FirstCompleted = static_cast<uint64_t>(Number(row, 4));
                   r.LastCompleted = static_cast<uint64_t>(Number(row, 5));
                   at[r.Group] = rows.size();
                   rows.push_back(std::move(r));
                 }) ||
          !Query(TallyFailuresSql, {kind}, reason, [&](THandle& row) {
            const auto group = at.find(Text(row, 1));
            if (group != at.end()) rows[group->second].Failures[Text(row, 2)] += static_cast<uint64_t>(Number(row, 3));
          }))
        return Failed(reason);
      return Written();
    }
    std::vector<std::string> values;
    const std::string where = " FROM records WHERE 1 = 1" + RecordFilterSql(filter, values, true);
    std::string reason;
    TSummaryBuilder summary;
    if (!Query(SummarySql(by, where, "seq"), Params(values), reason,
               [&summary](THandle& row) { summary.Add(Text(row, 1), Text(row, 2), Text(row, 3)); }))
      return Failed(reason);
    rows = summary.Rows();
    return true;
  }

  // A counter is a sequence on the server: its next number is taken
  // without a lock that lasts until a commit, so that stations that reserve
  // at once do not wait for one another, and a number taken is never taken
  // again (also after a rollback or the server's crash). The number is
  // reserved in the same statement; one past the counter's end is spent as
  // void, and nothing is reserved.
  TReserve Reserve(const TCounter& counter, const TClaim& claim, uint64_t& value) override {
    std::string reason, state;
    const std::string sequence = SequenceOf(counter.Name);
    if (!Sequences.count(sequence) && !MakeSequence(counter, sequence, reason)) {
      Failed(reason);
      return rsFailed;
    }
    // A number given back is handed out before the counter's next.
    if (!TakeNumbers(counter, sequence, 1, {"reserved", claim.RecordId, claim.Board, claim.Holder}, reason,
                     [&](THandle& row) {
                       value = static_cast<uint64_t>(Number(row, 1));
                       state = Text(row, 2);
                     })) {
      Failed(reason);
      return rsFailed;
    }
    if (state == "reserved") {
      Succeeded();
      return rsReserved;
    }
    Failed(Format("the counter %s has no numbers left (end %llu)", counter.Name.c_str(),
                  static_cast<unsigned long long>(counter.End)));
    return rsExhausted;
  }

  bool Recall(const TEarlier& board, const TClaim& claim, std::map<std::string, uint64_t>& numbers) override {
    numbers.clear();
    return InTransaction([&](std::string& reason) {
      std::string earlier;
      const auto take = [&earlier](THandle& row) { earlier = Text(row, 1); };
      if (!Query(valuesql::RecordOfBoard, {board.Board}, reason, take)) return false;
      if (earlier.empty() && board.HasValue &&
          !Query(valuesql::RecordOfValue, {board.Counter, TParam(static_cast<int64_t>(board.Value))}, reason, take))
        return false;
      if (earlier.empty()) return true;
      std::string held;
      if (!Query(valuesql::NumbersOf, {earlier}, reason, [&](THandle& row) {
            const std::string counter = Text(row, 1);
            const auto value = static_cast<uint64_t>(Number(row, 2));
            if (held.empty()) held = valuesql::HeldNumbers(Text(row, 3), Text(row, 4));
            numbers[counter] = value;
          }))
        return false;
      if (!held.empty()) {
        numbers.clear();
        reason = held;
        return false;
      }
      return Query(valuesql::ReserveAgain, {claim.RecordId, claim.Board, claim.Holder, UtcNowText(), earlier}, reason,
                   nullptr);
    });
  }

  bool Settle(const std::string& recordId, bool used) override {
    std::string reason;
    if (!Query(valuesql::Settle, {used ? "used" : "void", recordId}, reason, nullptr)) return Failed(reason);
    return Written();
  }

  bool VoidStale(const std::string& prefix, const std::function<bool(const std::string&)>& gone,
                 uint64_t& voided) override {
    voided = 0;
    return InTransaction([&](std::string& reason) {
      std::vector<std::pair<std::string, uint64_t>> holders;
      if (!Query(valuesql::Holders, {prefix, prefix}, reason,
                 [&holders](THandle& row) { holders.emplace_back(Text(row, 1), static_cast<uint64_t>(Number(row, 2))); }))
        return false;
      for (const auto& [holder, count] : holders) {
        if (!gone(holder)) continue;
        if (!Query(valuesql::VoidHeld, {holder}, reason, nullptr)) return false;
        voided += count;
      }
      return true;
    });
  }

 private:
  // What a number taken is given: its state (reserved, leased), record id,
  // board and holder.
  struct TTaking {
    const char* State;
    std::string RecordId, Board, Holder;
  };
  // count numbers of counter taken as taking says, in one statement (one
  // round trip, atomic as it stands): the lowest given back first (those
  // another station takes at once skipped, not waited for), then as many of
  // the sequence's as are still wanted, those past the counter's end spent
  // as void; each row (value, state) given to take.
  bool TakeNumbers(const TCounter& counter, const std::string& sequence, uint32_t count, const TTaking& taking,
                   std::string& reason, const std::function<void(THandle&)>& take) {
    const std::string now = UtcNowText();
    const TParam board = taking.Board.empty() ? TParam::Null() : TParam(taking.Board);
    return Query(
        "WITH back AS (UPDATE kelvo_values SET state = ?, record_id = ?, board = ?, time = ?, holder = ? "
        "WHERE (counter, value) IN (SELECT counter, value FROM kelvo_values WHERE counter = ? AND state = 'returned' "
        "ORDER BY value LIMIT ? FOR UPDATE SKIP LOCKED) RETURNING value, state), "
        "fresh AS (INSERT INTO kelvo_values (counter, value, state, record_id, board, time, holder) "
        "SELECT ?, n, CASE WHEN n <= ? THEN ? ELSE 'void' END, ?, ?, ?, ? "
        "FROM (SELECT nextval(CAST(? AS regclass)) AS n "
        "FROM generate_series(1, CAST(? AS BIGINT) - (SELECT COUNT(*) FROM back))) taken RETURNING value, state) "
        "SELECT value, state FROM back UNION ALL SELECT value, state FROM fresh",
        {taking.State, taking.RecordId, board, now, taking.Holder, counter.Name, TParam(static_cast<int64_t>(count)),
         counter.Name, Number64(counter.End), taking.State, taking.RecordId, board, now, taking.Holder, sequence,
         TParam(static_cast<int64_t>(count))},
        reason, take);
  }

  // Within a transaction: the numbers a record took from a lease given to
  // it first, then all of its numbers settled as state.
  bool Settled(const std::string& recordId, const std::string& board,
               const std::vector<std::pair<std::string, uint64_t>>& taken, const std::string& state,
               std::string& reason) {
    for (const auto& [counter, value] : taken)
      if (!Query(valuesql::TakeLeased, {recordId, board, UtcNowText(), counter, Number64(value)}, reason, nullptr))
        return false;
    return Query(valuesql::Settle, {state, recordId}, reason, nullptr);
  }

  static TParam Number64(uint64_t n) { return TParam(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX))); }

  // A counter's sequence: its name's FNV-1a hash, a name that is always a
  // plain identifier whatever the counter is called.
  static std::string SequenceOf(const std::string& counter) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const unsigned char c : counter) hash = (hash ^ c) * 0x100000001B3ull;
    return Format("kelvo_seq_%016llx", static_cast<unsigned long long>(hash));
  }

  // The counter's row and its sequence, made when new: the sequence begins
  // where the counter's row says (its start, or where an older kelvo that
  // counted in the row had got to). Two stations making it at once: the one
  // that loses finds it made.
  bool MakeSequence(const TCounter& counter, const std::string& sequence, std::string& reason) {
    const auto number = [](uint64_t n) { return TParam(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX))); };
    int64_t next = 0;
    if (!Query("INSERT INTO kelvo_counters (name, next_value, step, end_value) VALUES (?, ?, ?, ?) "
               "ON CONFLICT (name) DO NOTHING",
               {counter.Name, number(counter.Start), number(counter.Step), number(counter.End)}, reason, nullptr) ||
        !Query("SELECT next_value FROM kelvo_counters WHERE name = ?", {counter.Name}, reason,
               [&next](THandle& row) { next = Number(row, 1); }))
      return false;
    const std::string create = Format("CREATE SEQUENCE IF NOT EXISTS %s AS BIGINT INCREMENT BY %lld MINVALUE 0 START "
                                      "WITH %lld",
                                      sequence.c_str(), static_cast<long long>(std::max<uint64_t>(counter.Step, 1)),
                                      static_cast<long long>(next));
    if (!Query(create, {}, reason, nullptr) && !Query(create, {}, reason, nullptr)) return false;
    Sequences.insert(sequence);
    return true;
  }

  // body in one transaction, committed when it succeeds and rolled back
  // when it does not.
  bool InTransaction(const std::function<bool(std::string&)>& body) {
    std::string reason;
    if (!Connect(reason) || !BeginTransaction(reason)) return Failed(reason);
    bool done = body(reason);
    // A connection lost meanwhile took its transaction with it.
    if (!Dbc) return Failed(reason);
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, Dbc->Get(), done ? SQL_COMMIT : SQL_ROLLBACK)) && done) {
      reason = Hidden(DiagnosticOf(*Dbc).Text);
      done = false;
    }
    SQLSetConnectAttr(Dbc->Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return done ? Written() : Failed(reason);
  }

  bool Written() {
    Succeeded();
    return true;
  }

  // Autocommit off: what follows is one transaction. A driver that would
  // not leave it would write each statement on its own, a record without
  // its settlement: false, with the driver's reason, and nothing is run.
  bool BeginTransaction(std::string& reason) {
    if (SQL_SUCCEEDED(
            SQLSetConnectAttr(Dbc->Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
      return true;
    reason = "the ODBC driver cannot begin a transaction: " + Hidden(DiagnosticOf(*Dbc).Text);
    return false;
  }

  // The text of a failure, the connection dropped (its statement first):
  // drivers do not say alike that a connection is gone, and the next call
  // connects again.
  std::string Lost(const TDiagnostic& diagnostic, THandle& statement) {
    statement.Free();
    Dbc.reset();
    return Hidden(diagnostic.Text);
  }

  // A text of the driver's with the password taken out, should it repeat it.
  std::string Hidden(std::string text) const {
    for (const std::string* secret : {&Password, &InlinePassword}) text = MaskedText(std::move(text), *secret);
    return text;
  }

  bool Connect(std::string& reason) {
    if (Dbc && Dbc->Connected) return true;
    FUnreachable = false;
    if (!Env) {
      Env = std::make_unique<THandle>(SQL_HANDLE_ENV, nullptr);
      if (!Env->Get() || !SQL_SUCCEEDED(SQLSetEnvAttr(Env->Get(), SQL_ATTR_ODBC_VERSION,
                                                      reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        Env.reset();
        reason = "the ODBC driver manager could not be started";
        return false;
      }
    }
    Dbc = std::make_unique<THandle>(SQL_HANDLE_DBC, Env->Get());
    // Time-outs a driver may keep to; one that takes neither (an optional
    // feature, HYC00) is bounded all the same by the caller's own deadline
    // and the stop, so a refusal here is no failure.
    SQLSetConnectAttr(Dbc->Get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(LoginTimeoutS), 0);
    SQLSetConnectAttr(Dbc->Get(), SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(QueryTimeoutS), 0);
    std::string text = ConnectionWithPassword(Connection, Password);
    InlinePassword = ConnectionPassword(Connection);
    SQLSMALLINT length = 0;
    const SQLRETURN connected =
        SQLDriverConnect(Dbc->Get(), nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                         static_cast<SQLSMALLINT>(text.size()), nullptr, 0, &length, SQL_DRIVER_NOPROMPT);
    std::fill(text.begin(), text.end(), '\0');
    if (!SQL_SUCCEEDED(connected)) {
      const TDiagnostic diagnostic = DiagnosticOf(*Dbc);
      // 08: no connection was made. Drivers say so alike whether the
      // server did not answer (down, the network gone) or answered and
      // refused (a password, a database that is not there): a refusal is
      // the setting's fault, and told by the server's words.
      FUnreachable = (diagnostic.State.rfind("08", 0) == 0 || diagnostic.State == "HYT00") && !Refusal(diagnostic.Text);
      reason = Hidden(diagnostic.Text);
      Dbc.reset();
      return false;
    }
    Dbc->Connected = true;
    return true;
  }

  // A statement's text given to the driver; the statement's failure said
  // in reason (the connection kept: the caller decides).
  static bool Prepare(THandle& statement, const std::string& sql, std::string& reason, TDiagnostic& diagnostic) {
    if (!statement.Get()) {
      reason = "the ODBC driver could not make a statement";
      return false;
    }
    SQLSetStmtAttr(statement.Get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(QueryTimeoutS), 0);
    std::string text = sql;
    if (SQL_SUCCEEDED(SQLPrepare(statement.Get(), reinterpret_cast<SQLCHAR*>(text.data()),
                                 static_cast<SQLINTEGER>(text.size()))))
      return true;
    diagnostic = DiagnosticOf(statement);
    reason = diagnostic.Text;
    return false;
  }

  bool Prepare(THandle& statement, const std::string& sql, std::string& reason) {
    TDiagnostic diagnostic;
    if (Prepare(statement, sql, reason, diagnostic)) return true;
    reason = Lost(diagnostic, statement);
    return false;
  }

  static void BindText(THandle& statement, SQLUSMALLINT index, const std::string& value, TParameters& parameters,
                       bool null = false) {
    parameters.Texts.push_back(NativeToUtf16(value));
    std::u16string& text = parameters.Texts.back();
    parameters.Lengths.push_back(null ? SQL_NULL_DATA : static_cast<SQLLEN>(text.size() * sizeof(char16_t)));
    SQLBindParameter(statement.Get(), index, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                     text.empty() ? 1 : text.size(), 0, text.data(), 0, &parameters.Lengths.back());
  }

  static void BindNumber(THandle& statement, SQLUSMALLINT index, int64_t value, TParameters& parameters) {
    parameters.Numbers.push_back(value);
    parameters.Lengths.push_back(0);
    SQLBindParameter(statement.Get(), index, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                     &parameters.Numbers.back(), 0, &parameters.Lengths.back());
  }

  static std::string Text(THandle& row, SQLUSMALLINT column) {
    std::u16string text;
    char16_t chunk[512];
    SQLLEN length = 0;
    for (;;) {
      const SQLRETURN got = SQLGetData(row.Get(), column, SQL_C_WCHAR, chunk, sizeof chunk, &length);
      if (!SQL_SUCCEEDED(got) || length == SQL_NULL_DATA) break;
      const size_t whole = sizeof chunk / sizeof(char16_t) - 1;
      const size_t here = length == SQL_NO_TOTAL || static_cast<size_t>(length) / sizeof(char16_t) > whole
                              ? whole
                              : static_cast<size_t>(length) / sizeof(char16_t);
      text.append(chunk, here);
      if (got != SQL_SUCCESS_WITH_INFO) break;
    }
    return Utf16ToNative(text);
  }

  static int64_t Number(THandle& row, SQLUSMALLINT column) {
    int64_t value = 0;
    SQLLEN length = 0;
    if (!SQL_SUCCEEDED(SQLGetData(row.Get(), column, SQL_C_SBIGINT, &value, sizeof value, &length)) ||
        length == SQL_NULL_DATA)
      return 0;
    return value;
  }

  // sql with values bound in order, each row given to take.
  bool Query(const std::string& sql, const std::vector<TParam>& values, std::string& reason,
             const std::function<void(THandle&)>& take) {
    if (!Connect(reason)) return false;
    THandle statement(SQL_HANDLE_STMT, Dbc->Get());
    if (!Prepare(statement, sql, reason)) return false;
    TParameters parameters;
    parameters.Texts.reserve(values.size());
    parameters.Numbers.reserve(values.size());
    parameters.Lengths.reserve(values.size());
    SQLUSMALLINT index = 1;
    for (const TParam& value : values) {
      if (value.IsNumber) BindNumber(statement, index++, value.Number, parameters);
      else BindText(statement, index++, value.Text, parameters, value.IsNull);
    }
    if (!Executed(statement.Get())) {
      reason = Lost(DiagnosticOf(statement), statement);
      return false;
    }
    if (!take) return true;  // a statement with no rows
    SQLRETURN fetched;
    while (SQL_SUCCEEDED(fetched = SQLFetch(statement.Get()))) take(statement);
    if (fetched == SQL_NO_DATA) return true;
    reason = Lost(DiagnosticOf(statement), statement);
    return false;
  }

  static std::vector<TParam> Params(const std::vector<std::string>& texts) {
    return std::vector<TParam>(texts.begin(), texts.end());
  }

  // One statement of a transaction: a failure keeps the connection, for
  // the transaction's rollback.
  bool Run(const std::string& sql, std::string& reason) {
    THandle statement(SQL_HANDLE_STMT, Dbc->Get());
    TDiagnostic diagnostic;
    if (Prepare(statement, sql, reason, diagnostic) && Executed(statement.Get())) return true;
    if (diagnostic.Text.empty()) diagnostic = DiagnosticOf(statement);
    reason = Hidden(diagnostic.Text);
    return false;
  }

  // 1 the schema is there (made now or before), 0 refused (reason), -1 made
  // by another station meanwhile: look again.
  int Schema(std::string& reason) {
    // The tables of the database's own schema (a plant's database holds
    // others' tables too: only ours and one named as ours matter).
    std::vector<std::string> tables;
    if (!Query("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
               "AND table_name IN ('records', 'kelvo_schema')",
               {}, reason, [&tables](THandle& row) { tables.push_back(Text(row, 1)); }))
      return 0;
    const auto has = [&tables](const char* name) { return std::find(tables.begin(), tables.end(), name) != tables.end(); };
    if (!has("kelvo_schema")) {
      if (!has("records")) {
        if (!ReadOnly) return MakeSchema(reason);
        reason = "it holds no records of kelvo's";
        return 0;
      }
      reason = "it has a table records that kelvo did not make; it is left as it is";
      return 0;
    }
    int64_t version = 0;
    if (!Query("SELECT version FROM kelvo_schema", {}, reason, [&version](THandle& row) { version = Number(row, 1); }))
      return 0;
    if (version > SchemaVersion) {
      reason = Format("its records are of schema %d, made by a newer kelvo (this one knows %d)",
                      static_cast<int>(version), SchemaVersion);
      return 0;
    }
    if (version < 1 || !has("records")) {
      reason = "its kelvo_schema table has no version this kelvo knows";
      return 0;
    }
    if (version < SchemaVersion && ReadOnly) {
      reason = Format("its records are of schema %d, this kelvo reads %d: run 'kelvo records' on it once to bring it "
                      "up to date",
                      static_cast<int>(version), SchemaVersion);
      return 0;
    }
    return version < SchemaVersion ? Upgrade(version, reason) : 1;
  }

  // Each statement of several (separated by ;), in the transaction.
  bool RunEach(const std::string& sql, std::string& reason) {
    for (size_t start = 0; start < sql.size();) {
      const size_t end = std::min(sql.find(';', start), sql.size());
      if (end > start && !Run(sql.substr(start, end - start), reason)) return false;
      start = end + 1;
    }
    return true;
  }

  // The boards' tally, the function and trigger that keep it with each
  // record, and (from) the tally of the records there are.
  bool Tally(bool from, std::string& reason) {
    std::string body;
    for (const std::string& statement : BoardTallyStatements()) body += statement + "; ";
    if (!RunEach(BoardTallyTablesSql("BIGINT"), reason) ||
        !Run("CREATE OR REPLACE FUNCTION kelvo_tally() RETURNS trigger LANGUAGE plpgsql AS $kelvo$ BEGIN " + body +
                 "RETURN NULL; END $kelvo$",
             reason) ||
        !Run("DROP TRIGGER IF EXISTS records_tally ON records", reason) ||
        !Run("CREATE TRIGGER records_tally AFTER INSERT ON records FOR EACH ROW EXECUTE PROCEDURE kelvo_tally()", reason) ||
        !Run(std::string("CREATE OR REPLACE FUNCTION kelvo_group_tally() RETURNS trigger LANGUAGE plpgsql AS $kelvo$ "
                         "BEGIN IF TG_OP = 'INSERT' THEN ") +
                 GroupTallyOnNewBoard + "; ELSE " + GroupTallyOnChangedBoard + "; END IF; RETURN NULL; END $kelvo$",
             reason) ||
        !Run("DROP TRIGGER IF EXISTS boards_tally ON kelvo_boards", reason) ||
        !Run("CREATE TRIGGER boards_tally AFTER INSERT OR UPDATE ON kelvo_boards FOR EACH ROW EXECUTE PROCEDURE "
             "kelvo_group_tally()",
             reason))
      return false;
    if (from)
      for (const std::string& statement : BoardTallyFromRecordsSql("seq"))
        if (!Run(statement, reason)) return false;
    return true;
  }

  // An older kelvo's schema brought up to this one's, in one transaction.
  int Upgrade(int64_t version, std::string& reason) {
    if (!BeginTransaction(reason)) return -1;
    std::string upgrade;
    // (Made when new; their indexes made when an older kelvo had fewer.)
    upgrade += CounterTablesSql("BIGINT");
    if (version == 2) upgrade += "ALTER TABLE kelvo_values ADD COLUMN holder TEXT;";
    if (version < 3) upgrade += "ALTER TABLE records ADD COLUMN board_values TEXT;";
    if (version < 5) upgrade += "ALTER TABLE records ADD COLUMN values_wait_ms BIGINT NOT NULL DEFAULT 0;";
    const bool made = RunEach(upgrade, reason) && Tally(true, reason) &&
                      Run("UPDATE kelvo_schema SET version = " + std::to_string(SchemaVersion), reason);
    const SQLRETURN ended = SQLEndTran(SQL_HANDLE_DBC, Dbc->Get(), made ? SQL_COMMIT : SQL_ROLLBACK);
    SQLSetConnectAttr(Dbc->Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return made && SQL_SUCCEEDED(ended) ? 1 : -1;
  }

  int MakeSchema(std::string& reason) {
    if (!BeginTransaction(reason)) return -1;
    const char* statements[] = {
        "CREATE INDEX records_time ON records (time)",     "CREATE INDEX records_lot ON records (lot)",
        "CREATE INDEX records_board ON records (board)",   "CREATE INDEX records_port ON records (port)",
        "CREATE INDEX records_file ON records (file_sha256)", "CREATE TABLE kelvo_schema (version INTEGER NOT NULL)",
    };
    // seq: the order the server took the records in, for records of one second.
    bool made = Run("CREATE TABLE records (seq BIGSERIAL, " + RecordTableColumns("TEXT", "BIGINT") + ")", reason);
    for (const char* sql : statements) made = made && Run(sql, reason);
    made = made && RunEach(CounterTablesSql("BIGINT"), reason) && Tally(false, reason);
    made = made && Run("INSERT INTO kelvo_schema (version) VALUES (" + std::to_string(SchemaVersion) + ")", reason);
    const SQLRETURN ended = SQLEndTran(SQL_HANDLE_DBC, Dbc->Get(), made ? SQL_COMMIT : SQL_ROLLBACK);
    SQLSetConnectAttr(Dbc->Get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    if (made && SQL_SUCCEEDED(ended)) return 1;
    return -1;
  }

  std::set<std::string> Sequences;  // the counters' sequences known to be there
  std::string Connection, Password, InlinePassword;
  bool ReadOnly = false;
  std::unique_ptr<THandle> Env, Dbc;
  bool FUnreachable = false;
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitized test build's leak checker: PostgreSQL's ODBC driver keeps a
// few bytes of a connection the server dropped, its own and not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbcw.so\nleak:psqlodbca.so\n"; }
#endif

std::unique_ptr<TRecordStore> OpenOdbcStore(const std::string& connection, const TStoreOptions& options,
                                            std::string& reason, bool* unreachable) {
  auto store = std::make_unique<TOdbcStore>(connection, options.Password, options.ReadOnly);
  const bool opened = store->Open(reason);
  if (unreachable) *unreachable = !opened && store->Unreachable();
  if (!opened) return nullptr;
  return store;
}

}  // namespace kelvo
