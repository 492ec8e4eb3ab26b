#pragma once
// The line's events as the command shows them: the message log on standard
// output (or its events as JSON lines), and on standard error the progress
// board, each run's summary and what failed and why.
#include "cli/Console.h"
#include "line/EventJson.h"
#include "line/Events.h"

namespace kelvo::cli {

struct TRunStyle {
  bool Quiet = false;
  bool Json = false;
};

class TLineConsole : public line::TEventSink {
 public:
  TLineConsole(TConsole& console, TRunStyle style, bool station);
  void Take(const line::TEvent& event) override;

  // Each kind as the console shows it.
  void operator()(const line::TLogged& e);
  void operator()(const line::TProgressed& e);
  void operator()(const line::TPortWaiting& e);
  void operator()(const line::TPortHeld& e);
  void operator()(const line::TScanWanted& e);
  void operator()(const line::TValuesWaiting& e);
  void operator()(const line::TValuesCame& e);
  void operator()(const line::TPortGone& e);
  void operator()(const line::TReconnected& e);
  void operator()(const line::TRunEnded& e);
  void operator()(const line::TNotice& e);
  void operator()(const line::TPortStopped& e);
  void operator()(const line::TRunsDone&);
  // Shown by the JSON lines only.
  template <typename TOther>
  void operator()(const TOther&) {}

 private:
  // What the lines of a run begin with when several share the console
  // ("[/dev/ttyUSB0] ", a station's "[/dev/ttyUSB0 #3] ").
  std::string Prefix(const line::TWhere& at) const;
  TConsole& Console;
  TRunStyle Style;
  line::TJsonEvents Json;
};

}  // namespace kelvo::cli
