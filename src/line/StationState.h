#pragma once
// What a station's page shows, kept from the line's events as they come: a
// row per port (its state, the board on it, its progress), the totals since
// the station started, the last failures, the records store's state; and
// the last events as the station's JSON lines, numbered, for a viewer that
// follows them (and comes back after a while: what is still kept is given
// again, and it is told when some are no longer kept).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "line/EventJson.h"
#include "line/Events.h"

namespace kelvo::line {

class TStationState : public TEventSink {
 public:
  // Keeps the last keep events' lines.
  explicit TStationState(size_t keep = 10000);

  void Take(const TEvent& event) override;

  // The state as one JSON object (see docs/json-events.md, "A station's page").
  std::string Json() const;

  // The lines after seq (seq 0: every line kept), at most limit of them;
  // missed: how many after seq are no longer kept. last: the newest line's
  // number.
  struct TSince {
    std::vector<std::pair<uint64_t, std::string>> Lines;
    uint64_t Missed = 0, Last = 0;
  };
  TSince Since(uint64_t seq, size_t limit) const;

  // Called with each new line's number and text, on the thread that made
  // its event (a viewer's server hands it on to its own thread); one at a
  // time, in order.
  void Follow(std::function<void(uint64_t, const std::string&)> follower);

 private:
  struct TPortRow {
    std::string Port, State = "waiting", Identity, Values, Reason, Memory, Result;
    unsigned Board = 0;
    uint64_t Page = 0, Pages = 0, DonePages = 0, TotalPages = 0;
    std::string Since;  // when the board on it came (UTC)
  };
  struct TFailure {
    std::string Time, Port, Identity, Result, Reason;
  };
  struct TApply;  // each kind of event's change to the state
  void Apply(const TEvent& event);
  TPortRow& Row(const TWhere& at);

  mutable std::mutex Lock;
  TJsonEvents Lines{TJsonView{true, true}};
  size_t Keep;
  std::deque<std::pair<uint64_t, std::string>> Kept;
  uint64_t Last = 0;
  std::function<void(uint64_t, const std::string&)> Follower;

  std::string Station, File, Started, Ended;
  bool Running = false;
  int Exit = 0;
  std::vector<TPortRow> Ports;
  uint64_t Boards = 0, Completed = 0, FirstCompleted = 0;
  std::map<std::string, bool> LastOf;   // each board's last attempt: completed?
  std::deque<TFailure> Failures;        // the newest first, at most 20
  bool StoreReachable = true;
  std::string StoreSaid;  // the store's last notice
};

}  // namespace kelvo::line
