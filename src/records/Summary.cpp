/*
 * Tallies records into summary rows per group: attempts, failures by result, distinct boards, and
 * how many boards had a "completed" first attempt and a "completed" last one. Summarize works on
 * records held in memory, keeping a map per group from board key to that board's first and last
 * outcome. TSummaryBuilder works on rows streamed in, holding only the current board's state;
 * Rows() closes the last board and comes after the last Add.
 */
#include "records/Summary.h"

#include <utility>

namespace kelvo {

namespace {

// A board by its identity (its name, or its values' first number), else by
// its station, port and number there: two stations' "/dev/ttyUSB0 #1" are
// two boards.
std::string BoardKey(const TRecord& r) {
  return r.Board.empty() ? "port " + r.Station + " " + r.Port : "board " + r.Board;
}

std::string GroupKey(const TRecord& r, const std::string& by) {
  if (by == "lot") return r.Lot;
  if (by == "station") return r.Station;
  // The day is the time's first ten characters and the file is its hash's first sixteen; any other
  // value of by, empty included, puts every record in "all".
  if (by == "day") return r.Time.substr(0, 10);
  if (by == "file") return r.FileSha256.substr(0, 16);
  return "all";
}

}  // namespace

bool SummaryGroupKnown(const std::string& by) {
  return by.empty() || by == "lot" || by == "station" || by == "day" || by == "file";
}

std::vector<TSummaryRow> Summarize(const std::vector<TRecord>& records, const std::string& by) {
  // Per group: each board's first attempt good, and its last.
  std::map<std::string, std::pair<TSummaryRow, std::map<std::string, std::pair<bool, bool>>>> groups;
  for (const TRecord& r : records) {
    auto& [row, boards] = groups[GroupKey(r, by)];
    ++row.Attempts;
    const bool good = r.Result == "completed";
    // emplace keeps the first attempt's outcome and the next line overwrites the last, so a board
    // that failed and then completed counts 0 first and 1 last.
    const auto [board, added] = boards.emplace(BoardKey(r), std::make_pair(good, good));
    board->second.second = good;
    if (!good) ++row.Failures[r.Result];
  }
  std::vector<TSummaryRow> rows;
  for (auto& [name, group] : groups) {
    TSummaryRow& row = group.first;
    row.Group = name;
    row.Boards = group.second.size();
    for (const auto& [board, outcome] : group.second) {
      row.FirstCompleted += outcome.first ? 1 : 0;
      row.LastCompleted += outcome.second ? 1 : 0;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void TSummaryBuilder::EndBoard() {
  // With no board open, as before any Add or on a second Rows(), nothing is added.
  if (!Any) return;
  TSummaryRow& row = FRows.back();
  ++row.Boards;
  row.FirstCompleted += FirstGood ? 1 : 0;
  row.LastCompleted += LastGood ? 1 : 0;
  Any = false;
}

void TSummaryBuilder::Add(const std::string& group, const std::string& board, const std::string& result) {
  const bool newGroup = FRows.empty() || FRows.back().Group != group;
  // Rows must arrive sorted by group, then by board: a group or board seen again after another has
  // started makes a new row or counts as another board.
  if (newGroup || board != Board) {
    EndBoard();
    if (newGroup) {
      FRows.emplace_back();
      FRows.back().Group = group;
    }
    Board = board;
    Any = true;
    FirstGood = result == "completed";
  }
  TSummaryRow& row = FRows.back();
  ++row.Attempts;
  LastGood = result == "completed";
  if (!LastGood) ++row.Failures[result];
}

std::vector<TSummaryRow> TSummaryBuilder::Rows() {
  EndBoard();
  return std::move(FRows);
}

}  // namespace kelvo
