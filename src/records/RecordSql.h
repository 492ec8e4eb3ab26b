#pragma once
// The SQL the database stores share: the records' columns, the filter's
// conditions and the summary's queries, written once in the SQL that SQLite
// and a database server both speak. Every value is a parameter ("?"), never
// text of the user's; the group is one of a fixed few expressions.
#include <string>
#include <vector>

#include "records/Record.h"

namespace kelvo {

// "time,port,...": every column in order, and as many parameter marks.
std::string RecordColumnList();
std::string RecordParameterMarks();

// The records table's columns with their types: text, a number (never NULL),
// and the record id with its constraint ("PRIMARY KEY", "UNIQUE").
std::string RecordTableColumns(const char* textType, const char* numberType, const char* idConstraint = "PRIMARY KEY");

// The tables of the numbers handed out: each counter's next number, and
// every number reserved (its counter, the record it went to, its board,
// reserved, used or void), each number of a counter once (the key).
std::string CounterTablesSql(const char* numberType);

// The boards' tally, kept by the database in each record's own transaction
// (a trigger on the records), so that a summary of the whole line reads a
// row a board and group instead of every attempt: per grouping ("all",
// "lot", "station", "day", "file"), group and board, its attempts and
// whether its first and last attempt completed; and per grouping, group and
// result, the failed attempts.
std::string BoardTallyTablesSql(const char* numberType);
// The statements that count one new record (NEW): a trigger's body.
std::vector<std::string> BoardTallyStatements();
// The tally made from the records there are (a database of an older kelvo),
// the records' order within one time given by order (rowid, seq).
std::vector<std::string> BoardTallyFromRecordsSql(const char* order);
// The groups' tally, kept from the boards' (triggers on kelvo_boards): a new
// board of a group (NEW), and a board whose row changed (NEW, OLD).
extern const char* const GroupTallyOnNewBoard;
extern const char* const GroupTallyOnChangedBoard;
// A summary from the tally: the groups of a grouping (?) with their boards,
// attempts, first and last completed; and their failures by result.
extern const char* const TallyBoardsSql;
extern const char* const TallyFailuresSql;
// Whether a filter asks for all records (the tally answers then).
bool AllRecords(const TRecordFilter& filter);
// The records' order, oldest first by time then order (rowid, seq); for a
// filter that wants the newest so many, newest first and that many (the
// reader turns them round).
std::string RecordOrderSql(const TRecordFilter& filter, const char* order);

// The statements over the numbers' tables both kinds of database run; the
// parameters in the order their comments give.
namespace valuesql {
// counter, value, record id, board, time, holder, state (reserved, or
// leased with no record)
extern const char* const Reserve;
// board: the newest record a board's numbers went to
extern const char* const RecordOfBoard;
// counter, value: the record a number went to
extern const char* const RecordOfValue;
// record id: its numbers (counter, value, state, holder)
extern const char* const NumbersOf;
// record id, board, holder, time, the earlier record id
extern const char* const ReserveAgain;
// Why a board's earlier number cannot be taken again ("" when it can): one
// still reserved is held by a kelvo programming a board with it now; only
// a used or void number is the board's own to take.
std::string HeldNumbers(const std::string& state, const std::string& holder);
// state, record id
extern const char* const Settle;
// prefix, prefix: the holders of reservations not settled, and how many each holds
extern const char* const Holders;
// holder: its reservations and its lease's numbers void
extern const char* const VoidHeld;
// A number a station leased (or one voided since, its holder taken for
// ended) given to the record of the board that took it, to be settled with
// it: record id, board, time, counter, value. Once: a number another
// record has is left as it is.
extern const char* const TakeLeased;
// A leased number no board took given back, to be handed out again before
// the counter's next: time, counter, value.
extern const char* const GiveBack;
// Each holder's lease of each counter: holder, counter, how many, the
// lowest and highest, since when.
extern const char* const Leases;
}  // namespace valuesql

// The filter's conditions (" AND lot = ? ..."), each value appended to values.
// A server (PostgreSQL) and SQLite name the search in a text differently.
std::string RecordFilterSql(const TRecordFilter& filter, std::vector<std::string>& values, bool server = false);

// The attempts a summary counts, over "FROM records WHERE ... " (where,
// with the filter's parameters): each one's group, board and result, in
// the order TSummaryBuilder takes them. order is the column that orders a
// board's attempts of one second.
std::string SummarySql(const std::string& by, const std::string& where, const char* order);
// A board, as the summary tells boards apart: its identity, else its port
// (a station's port and board number). An index on it (and the time) lets
// a database give the whole line's attempts in order without sorting them.
extern const char* const BoardKeySql;
// The expression a summary's group is (lot, station, day, file; 'all').
std::string SummaryGroupSql(const std::string& by);

}  // namespace kelvo
