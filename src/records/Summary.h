#pragma once
// What a line's records come to: per group (a lot, a station, a day, a file,
// or all), the attempts, the boards, how many boards' last attempt completed
// (the yield) and how many boards' first (the first-pass yield), and the
// failures by result. A board is its --board identity, else its port (a
// station's port and board number).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/Record.h"

namespace kelvo {

// The groups a summary is made by; "" for one group of everything.
bool SummaryGroupKnown(const std::string& by);

struct TSummaryRow {
  std::string Group;
  uint64_t Attempts = 0, Boards = 0, LastCompleted = 0, FirstCompleted = 0;
  std::map<std::string, uint64_t> Failures;  // by result
};

// The summary of records (oldest first), in the order of the groups' names.
std::vector<TSummaryRow> Summarize(const std::vector<TRecord>& records, const std::string& by);

// The summary made from attempts given one by one, in the order of their
// group, then their board, then their time: a database sorts them (an index
// does it for the whole line), and nothing but one board is held at once.
class TSummaryBuilder {
 public:
  void Add(const std::string& group, const std::string& board, const std::string& result);
  // The rows, the last board counted.
  std::vector<TSummaryRow> Rows();

 private:
  void EndBoard();
  std::vector<TSummaryRow> FRows;
  std::string Board;
  bool Any = false, FirstGood = false, LastGood = false;
};

}  // namespace kelvo
