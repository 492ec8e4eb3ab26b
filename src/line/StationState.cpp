/*
 * Folds the line's events into a snapshot of a station for display: port rows, board totals and
 * yields, the latest failures, and what the store last said. Take applies each event under the
 * lock and turns it into a text line. It numbers that line and keeps the newest lines in a bounded
 * queue for Since, then hands the line to the follower outside the lock. Json renders the
 * snapshot. Every public method other than the constructor takes the one mutex, so events and
 * readers can come from different threads.
 */
#include "line/StationState.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kelvo::line {

namespace {

constexpr size_t LastFailures = 20;

nlohmann::json Parsed(const std::string& json) {
  if (json.empty()) return nullptr;
  // Empty text becomes JSON null. Text that does not parse becomes a discarded value rather than
  // an exception, since parsing is asked not to throw.
  return nlohmann::json::parse(json, nullptr, false);
}

}  // namespace

// At least one line is always kept, even when keep is 0.
TStationState::TStationState(size_t keep) : Keep(std::max<size_t>(keep, 1)) {}

void TStationState::Follow(std::function<void(uint64_t, const std::string&)> follower) {
  const std::lock_guard<std::mutex> one(Lock);
  Follower = std::move(follower);
}

void TStationState::Take(const TEvent& event) {
  std::function<void(uint64_t, const std::string&)> follower;
  std::string line;
  uint64_t seq = 0;
  {
    const std::lock_guard<std::mutex> one(Lock);
    Apply(event);
    line = Lines.Line(event);
    // An event with no line still changes the snapshot but takes no sequence number, so the
    // numbers in Kept stay consecutive.
    if (line.empty()) return;
    seq = ++Last;
    Kept.emplace_back(seq, line);
    if (Kept.size() > Keep) Kept.pop_front();
    follower = Follower;
  }
  // The follower is copied under the lock and called after the lock is released, so it can call
  // Json or Since without deadlocking on the non-recursive mutex.
  if (follower) follower(seq, line);
}

TStationState::TPortRow& TStationState::Row(const TWhere& at) {
  // Rows grow to the event's port index. The board is only taken when it is non-zero, so events
  // without one leave the row's board as it was.
  if (at.Index >= Ports.size()) Ports.resize(at.Index + 1);
  TPortRow& row = Ports[at.Index];
  row.Port = at.Port;
  if (at.Board) row.Board = at.Board;
  return row;
}

struct TStationState::TApply {
  TStationState& S;
  const TEvent& Event;

  void operator()(const TStationStarted& e) const {
    S.Station = e.Station;
    S.File = e.File;
    S.Started = Event.Time;
    S.Running = true;
    S.Ended.clear();
    S.Ports.clear();
    for (size_t i = 0; i < e.Ports.size(); ++i) S.Row(TWhere{e.Ports[i], i, 0});
  }
  void operator()(const TPortWaiting& e) const { S.Row(e.At).State = "waiting"; }
  void operator()(const TPortHeld& e) const { S.Row(e.At).State = "held"; }
  void operator()(const TScanWanted& e) const { S.Row(e.At).State = "scan"; }
  void operator()(const TBoardCame& e) const {
    TPortRow& row = S.Row(e.At);
    const std::string port = row.Port;
    // A new board starts a fresh row that keeps only the port name, so nothing from the previous
    // board's run shows.
    row = TPortRow();
    row.Port = port;
    row.State = "board";
    row.Identity = e.Identity;
    row.Board = e.At.Board;
    row.Since = Event.Time;
  }
  void operator()(const TValuesWaiting& e) const {
    TPortRow& row = S.Row(e.At);
    row.State = "values";
    row.Reason = e.Reason;
  }
  void operator()(const TValuesCame& e) const { S.Row(e.At).Reason.clear(); }
  void operator()(const TRunStarted& e) const {
    TPortRow& row = S.Row(e.At);
    row.State = "programming";
    row.Values = e.Values;
    if (row.Since.empty()) row.Since = Event.Time;
  }
  void operator()(const TProgressed& e) const {
    TPortRow& row = S.Row(e.At);
    row.State = "programming";
    row.Memory = MemoryNames(e.Memory).Key;
    row.Page = e.Page;
    row.Pages = e.Pages;
    row.DonePages = e.DonePages;
    row.TotalPages = e.TotalPages;
  }
  void operator()(const TPortGone& e) const {
    TPortRow& row = S.Row(e.At);
    row.State = "gone";
    row.Reason = e.Place;
  }
  void operator()(const TReconnected& e) const { S.Row(e.At).State = "programming"; }
  void operator()(const TRunEnded& e) const {
    TPortRow& row = S.Row(e.At);
    const bool completed = e.Result == orCompleted;
    row.State = completed ? "completed" : "failed";
    row.Result = ResultKind(e.Result).Name;
    row.Reason = e.Diagnostic;
    if (!e.Identity.empty()) row.Identity = e.Identity;
    if (!e.Values.empty()) row.Values = e.Values;
    // A board without an identity is counted under "port " plus its label, so every such run on
    // that port counts as the same board.
    Count(e.Identity.empty() ? "port " + e.At.Label() : e.Identity, completed);
    if (completed) return;
    // Failures are kept newest first and capped at LastFailures (20).
    S.Failures.push_front({Event.Time, e.At.Label(), e.Identity, row.Result, e.Diagnostic});
    if (S.Failures.size() > LastFailures) S.Failures.pop_back();
  }
  // A board is its identity, else its port and number: its first attempt
  // and its last decide the yields.
  void Count(const std::string& board, bool completed) const {
    // Example: board A fails first (Boards 1, FirstCompleted 0, Completed 0), then completes
    // (Completed 1), giving a yield of 100 and a first-pass yield of 0. A later failure of A
    // brings Completed back to 0.
    const auto [last, isNew] = S.LastOf.emplace(board, completed);
    if (isNew) {
      ++S.Boards;
      S.FirstCompleted += completed ? 1 : 0;
      S.Completed += completed ? 1 : 0;
    } else if (last->second != completed) {
      S.Completed = completed ? S.Completed + 1 : S.Completed - 1;
      last->second = completed;
    }
  }
  void operator()(const TBoardGone& e) const {
    // Waiting for the next board; the last one's result stays.
    TPortRow& row = S.Row(e.At);
    row.State = "waiting";
    row.Since.clear();
    row.Page = row.Pages = row.DonePages = row.TotalPages = 0;
  }
  void operator()(const TNotice& e) const {
    // Lease notices are left out. Reachability is judged from the wording of the other notices,
    // and it stays as it was when neither phrase appears.
    if (!e.Lease.empty()) return;
    S.StoreSaid = e.Text;
    if (e.Text.find("cannot reach") != std::string::npos) S.StoreReachable = false;
    if (e.Text.find("been sent to") != std::string::npos) S.StoreReachable = true;
  }
  void operator()(const TPortStopped& e) const {
    TPortRow& row = S.Row(e.At);
    row.State = "stopped";
    row.Reason = e.Reason;
  }
  void operator()(const TStationEnded& e) const {
    S.Running = false;
    S.Exit = e.Exit;
    S.Ended = Event.Time;
  }
  void operator()(const TLogged&) const {}
  void operator()(const TRunsDone&) const {}
};

void TStationState::Apply(const TEvent& event) { std::visit(TApply{*this, event}, event.Body); }

std::string TStationState::Json() const {
  using nlohmann::json;
  const std::lock_guard<std::mutex> one(Lock);
  json ports = json::array();
  for (const TPortRow& r : Ports) {
    json row = {{"port", r.Port},   {"state", r.State},         {"board", r.Board},   {"identity", r.Identity},
                {"values", Parsed(r.Values)}, {"memory", r.Memory}, {"page", r.Page}, {"pages", r.Pages},
                {"done_pages", r.DonePages},  {"total_pages", r.TotalPages}, {"result", r.Result},
                {"reason", r.Reason},         {"since", r.Since}};
    ports.push_back(std::move(row));
  }
  json failures = json::array();
  for (const TFailure& f : Failures)
    failures.push_back({{"time", f.Time}, {"port", f.Port}, {"identity", f.Identity}, {"result", f.Result},
                        {"reason", f.Reason}});
  // Yields are percentages of distinct boards, and 0 before any board has ended.
  const auto share = [this](uint64_t n) { return Boards ? 100.0 * static_cast<double>(n) / static_cast<double>(Boards) : 0.0; };
  json state = {
      {"station", Station},
      {"file", File},
      {"running", Running},
      {"started", Started},
      {"ended", Ended},
      {"ports", std::move(ports)},
      {"totals",
       {{"boards", Boards},
        {"completed", Completed},
        {"failed", Boards - Completed},
        {"yield", share(Completed)},
        {"first_pass_yield", share(FirstCompleted)}}},
      {"failures", std::move(failures)},
      {"store", {{"reachable", StoreReachable}, {"said", StoreSaid}}},
      {"seq", Last},
  };
  if (!Running && !Ended.empty()) state["exit"] = Exit;
  // Compact output; invalid UTF-8 in any string is replaced instead of throwing.
  return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

TStationState::TSince TStationState::Since(uint64_t seq, size_t limit) const {
  const std::lock_guard<std::mutex> one(Lock);
  TSince since;
  since.Last = Last;
  if (seq >= Last) return since;
  // Example with Keep 20 and Last 50: Kept holds 31 to 50. A reader at 25 gets Missed 5 (26 to 30
  // are gone) and lines from 31, at most limit of them. A reader at 50 or beyond gets only Last.
  const uint64_t oldest = Kept.empty() ? Last + 1 : Kept.front().first;
  if (seq + 1 < oldest) since.Missed = oldest - (seq + 1);
  for (const auto& [number, line] : Kept) {
    if (number <= seq) continue;
    if (since.Lines.size() >= limit) break;
    since.Lines.emplace_back(number, line);
  }
  return since;
}

}  // namespace kelvo::line
