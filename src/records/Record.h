#pragma once
// One attempt's record, as every store keeps it: what the CSV results file
// has always held, and who, where and for which lot and board. Its columns
// are declared once, in order, for every store and every format.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

struct TRecord {
  std::string Id;                  // a random UUID made by the station: a record sent twice is stored once
  std::string Time;                // the end, UTC, ISO 8601 to the second
  std::string Started;             // the start, likewise
  std::string Port;                // with the board's number in station mode ("/dev/ttyUSB0 #3")
  std::string Operation;           // upgrade or fonts
  std::string File, FileCrc32, ProtocolVersion;
  std::string Result;              // as the JSON status: completed, port gone, transfer failed...
  int64_t Exit = 0;
  int64_t DurationMs = 0, Retries = 0, Reconnects = 0;
  std::string FileSha256, SignedBy, GoneAt;
  std::string Station, Operator, Lot, Board;
  int64_t BoardNumber = 0;         // a station's count on its port; 0 outside a station
  std::string Tool;                // "kelvo 1.35.0"
  std::string Values;              // the board's own values, a JSON object ("" when none were written)
  int64_t ValuesWaitMs = 0;        // how long the board waited in its boot loader for its values
  // No column: the numbers reserved for this record settled with it, in the
  // record's own transaction ("used", "void"; "" when it has none), so that
  // a record and its numbers' fate arrive together, also from the spool.
  std::string Settles;
  // No column either: the numbers the board took from its station's lease
  // (counter, value), given to the record in the same transaction; the
  // spool's lease book knows them and fills them in as the record is sent.
  std::vector<std::pair<std::string, uint64_t>> Taken;
};

// A column: its name in the CSV header, the database and JSON, and the
// field it holds. Numbers are kept as numbers where a store has them.
struct TRecordColumn {
  const char* Name;
  std::string TRecord::*Text = nullptr;
  int64_t TRecord::*Number = nullptr;
};

// Every column, in the CSV header's order: the results file's own first
// (new ones only ever come at the end).
const std::vector<TRecordColumn>& RecordColumns();
// A field as text (numbers in decimal), and set from text ("" for a number is 0;
// false when a number's text is none).
std::string FieldText(const TRecord& record, const TRecordColumn& column);
bool SetField(TRecord& record, const TRecordColumn& column, const std::string& text);

// A new random UUID (version 4), as text.
std::string NewRecordId();
// Now, UTC, ISO 8601 to the second.
std::string UtcNowText();

// Which records a reader wants; an empty field asks nothing of that column.
struct TRecordFilter {
  std::string Lot, Board, Port, Station, Result, Since, Until, FileSha256;
  // Board values asked for, each as its record's board_values holds it
  // ("\"serial\":\"1007\"": ValueNeedle).
  std::vector<std::string> Values;
  bool FailedOnly = false;  // the attempts that did not complete
  size_t Newest = 0;        // only the newest so many (still oldest first); 0 for all
  bool Matches(const TRecord& record) const;
};

// How a board's value NAME=VALUE stands in a record's board_values object.
std::string ValueNeedle(const std::string& name, const std::string& value);

}  // namespace kelvo
