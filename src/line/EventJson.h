#pragma once
// The line's events as JSON objects, one a line: what --json prints and the
// library delivers (docs/json-events.md).
#include <string>

#include "line/Events.h"

namespace kelvo::line {

struct TJsonView {
  bool Station = false;   // a station's events: every kind, each of a board with its port and number
  bool Multiple = false;  // several ports: each line of a run names its port
};

// The events of one stream as its JSON lines, each numbered ("seq": from 1,
// no gaps, over the lines shown) and timed. A run's view shows start, log,
// progress, reconnect and result only (the first is start, the last
// result); a station's shows every kind a program follows.
class TJsonEvents {
 public:
  explicit TJsonEvents(TJsonView view) : View(view) {}
  // The next line, for event, or "" for one the view does not show.
  std::string Line(const TEvent& event);

 private:
  TJsonView View;
  uint64_t Shown = 0;
};

}  // namespace kelvo::line
