#pragma once
// What the line says as it works: one stream of typed events, numbered in
// the order they happen and stamped with the time. The command's console
// and JSON lines, the library's events and a station's page are each one
// reader of the stream; none of them reads another's text.
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "app/Operations.h"
#include "base/TargetMemory.h"

namespace kelvo::line {

// Whose an event is: a port's run, and on a station the board's number on
// that port (0 outside a station).
struct TWhere {
  std::string Port;
  size_t Index = 0;  // the port's place in the order given
  unsigned Board = 0;
  // How the run's lines and record name it: "/dev/ttyUSB0", a station's
  // board "/dev/ttyUSB0 #3".
  std::string Label() const { return Board ? Port + " #" + std::to_string(Board) : Port; }
};

// A station begins serving its ports.
struct TStationStarted {
  std::vector<std::string> Ports;
  std::string Command, File, Station;
};
// A port that is not there yet is waited for, up to Seconds.
struct TPortWaiting {
  TWhere At;
  uint32_t Seconds = 0;
};
// Another program holds a station's port; the station waits for it.
struct TPortHeld {
  TWhere At;
};
// A board is there and its scan is waited for (--board-from-stdin).
struct TScanWanted {
  TWhere At;
};
// A station found a board in its boot loader; Identity is its scan, if any.
struct TBoardCame {
  TWhere At;
  std::string Identity;
};
// A board could not have its values (the store away, a value's program
// failed, a list ran out) and waits for them, untouched.
struct TValuesWaiting {
  TWhere At;
  std::string Reason;
};
// The values of a board that waited for them came after WaitedMs.
struct TValuesCame {
  TWhere At;
  uint32_t WaitedMs = 0;
};
// A board's run begins: the file, and its own values when a template made
// them (as JSON, by name), before the board is touched.
struct TRunStarted {
  TWhere At;
  std::string Command, File, Sha256, SignedBy, TrustedComment, Values;
};
// One line of the run's message log.
struct TLogged {
  TWhere At;
  std::string Line;
};
// A memory's transfer began (Page 0) or one of its pages was acknowledged.
struct TProgressed {
  TWhere At;
  TTargetMemory Memory = tmFlash;
  uint32_t Page = 0, Pages = 0, PageSize = 0;  // of this memory
  uint64_t DonePages = 0, DoneBytes = 0;       // acknowledged in the whole run
  uint64_t TotalPages = 0, TotalBytes = 0;     // the whole run's, 0 when not known
  uint64_t Retries = 0;
  double Seconds = 0;  // since the run began
};
// The port went away mid-run, at Place; it is waited for up to WaitSeconds.
struct TPortGone {
  TWhere At;
  std::string Place;
  uint32_t WaitSeconds = 0;
};
// The port came back after GoneMs and the run begins again (Count of Most).
struct TReconnected {
  TWhere At;
  std::string Place;
  TTargetMemory Memory = tmFlash;  // gone at a page: Memory, Page (from 1) and Pages say which (Pages 0: not at one)
  uint32_t Page = 0, Pages = 0, GoneMs = 0;
  unsigned Count = 0, Most = 0;
};
// A run's end: what became of it and what it cost. Diagnostic says what
// failed and why ("" for a run that did all it was asked).
struct TRunEnded {
  TWhere At;
  TOperationResult Result = orCompleted;
  int Exit = 0;
  std::string File, Diagnostic, RecordId, Identity, Values;
  double Seconds = 0;
  uint64_t Pages = 0, Bytes = 0, Retries = 0;
  unsigned Reconnects = 0;
  uint64_t MemoryPages[TargetMemoryCount] = {}, MemoryBytes[TargetMemoryCount] = {};
};
// A station's board left its boot loader or the port; the next may come.
struct TBoardGone {
  TWhere At;
};
// A line about the records or the line as a whole ("3 records are kept in
// ..."); Failure when it tells of something lost or not written.
struct TNotice {
  TNotice() = default;
  explicit TNotice(std::string text, bool failure = false) : Text(std::move(text)), Failure(failure) {}
  TNotice(std::string text, bool failure, std::string lease, std::string counter, uint64_t numbers)
      : Text(std::move(text)), Failure(failure), Lease(std::move(lease)), Counter(std::move(counter)), Numbers(numbers) {}
  std::string Text;
  bool Failure = false;
  // A station's lease's news (what it did: "leased", "refilled", "away",
  // ...; "" for any other notice), its counter and how many numbers.
  std::string Lease, Counter;
  uint64_t Numbers = 0;
};
// A station no longer serves a port, and why.
struct TPortStopped {
  TWhere At;
  std::string Reason;
};
// Every run of the line has ended; what follows is no run's.
struct TRunsDone {};
// A station has stopped, with the command's exit status.
struct TStationEnded {
  int Exit = 0;
};

using TEventBody = std::variant<TStationStarted, TPortWaiting, TPortHeld, TScanWanted, TBoardCame, TValuesWaiting,
                                TValuesCame, TRunStarted, TLogged, TProgressed, TPortGone, TReconnected, TRunEnded,
                                TBoardGone, TNotice, TPortStopped, TRunsDone, TStationEnded>;

struct TEvent {
  uint64_t Seq = 0;  // from 1, no gaps
  std::string Time;  // UTC, to the millisecond: "2026-12-14T09:30:00.125Z"
  TEventBody Body;
};

// A reader of the stream. Take is called on the thread that made the event,
// one event at a time, in the order of their numbers; a reader never emits.
class TEventSink {
 public:
  virtual ~TEventSink() = default;
  virtual void Take(const TEvent& event) = 0;
};

// The stream: each event numbered, stamped and handed to every reader.
class TEventStream {
 public:
  void Add(TEventSink& sink);
  void Emit(TEventBody body);

 private:
  std::mutex Lock;
  std::vector<TEventSink*> Sinks;
  uint64_t Last = 0;
};

// Now, in UTC to the millisecond.
std::string UtcNowMsText();

}  // namespace kelvo::line
