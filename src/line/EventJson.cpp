/*
 * Turns each line event into one line of JSON, as far as a TJsonView lets it show. TJsonOf visits
 * the event's variant: each overload writes that kind's fields into its own TJsonLine, and returns
 * false for a kind the view hides. Station-only kinds drop out unless View.Station is set, and
 * TRunsDone is never shown. TJsonEvents::Line runs the visit and appends "seq" and "time" only to
 * lines that are shown.
 */
#include "line/EventJson.h"

#include "base/Version.h"
#include "line/Json.h"

namespace kelvo::line {

namespace {

// Each kind of event as its object; false for one the view does not show.
class TJsonOf {
 public:
  explicit TJsonOf(const TJsonView& view) : View(view) {}
  TJsonLine Line;

  // A start names its port even for a single-port run, unlike log and progress lines, which go
  // through Of.
  bool operator()(const TRunStarted& e) {
    Line.Text("event", "start")
        .Number("schema", JsonSchema)
        .Text("tool", std::string("kelvo ") + KELVO_VERSION)
        .Text("command", e.Command)
        .Text("port", e.At.Port);
    Board(e.At);
    Line.Text("file", e.File).Text("file_sha256", e.Sha256);
    // The trusted comment is only written along with the signer, never on its own.
    if (!e.SignedBy.empty()) Line.Text("signed_by", e.SignedBy).Text("trusted_comment", e.TrustedComment);
    if (!e.Values.empty()) Line.Json("values", e.Values);
    return true;
  }
  bool operator()(const TLogged& e) {
    Of("log", e.At);
    Line.Text("line", e.Line);
    return true;
  }
  bool operator()(const TProgressed& e) {
    // The start of a memory's transfer is only drawn; a page is an event.
    if (e.Page == 0) return false;
    Of("progress", e.At);
    Line.Text("memory", MemoryNames(e.Memory).Key)
        .Number("page", e.Page)
        .Number("pages", e.Pages)
        .Number("bytes", e.DoneBytes)
        .Number("retries", e.Retries);
    return true;
  }
  bool operator()(const TReconnected& e) {
    Line.Text("event", "reconnect").Text("port", e.At.Port);
    Board(e.At);
    Line.Text("at", e.Place);
    // When Pages is 0 the port went away outside any page, so the memory and page fields are left
    // out.
    if (e.Pages > 0) Line.Text("memory", MemoryNames(e.Memory).Key).Number("page", e.Page).Number("pages", e.Pages);
    Line.Number("gone_ms", e.GoneMs).Number("reconnect", e.Count);
    return true;
  }
  bool operator()(const TRunEnded& e) {
    Line.Text("event", "result")
        .Text("status", ResultKind(e.Result).Name)
        .Signed("exit", e.Exit)
        .Text("port", e.At.Port);
    Board(e.At);
    Line.Text("file", e.File)
        .Number("duration_ms", static_cast<uint64_t>(e.Seconds * 1000))
        .Number("bytes", e.Bytes)
        .Number("pages", e.Pages)
        .Number("retries", e.Retries)
        .Number("reconnects", e.Reconnects);
    if (!e.RecordId.empty()) Line.Text("record", e.RecordId);
    if (!e.Identity.empty()) Line.Text("identity", e.Identity);
    if (!e.Values.empty()) Line.Json("values", e.Values);
    if (!e.Diagnostic.empty()) Line.Text("reason", e.Diagnostic);
    return true;
  }

  // A station's own events.
  bool operator()(const TStationStarted& e) {
    if (!View.Station) return false;
    std::string ports;
    // Each port is quoted as a JSON string and the list is inserted raw; ports COM1 and COM2 give
    // ["COM1","COM2"].
    for (const std::string& port : e.Ports) ports += (ports.empty() ? "" : ",") + JsonString(port);
    Line.Text("event", "station")
        .Number("schema", JsonSchema)
        .Text("tool", std::string("kelvo ") + KELVO_VERSION)
        .Text("command", e.Command)
        .Text("file", e.File)
        .Text("station", e.Station)
        .Json("ports", "[" + ports + "]");
    return true;
  }
  // Because && short-circuits, "seconds" is only added once Station has accepted the event; the
  // comma makes the whole expression true.
  bool operator()(const TPortWaiting& e) { return Station("waiting", e.At) && (Line.Number("seconds", e.Seconds), true); }
  bool operator()(const TPortHeld& e) { return Station("held", e.At); }
  bool operator()(const TScanWanted& e) { return Station("scan_wanted", e.At); }
  bool operator()(const TBoardCame& e) {
    if (!Station("board", e.At)) return false;
    if (!e.Identity.empty()) Line.Text("identity", e.Identity);
    return true;
  }
  bool operator()(const TValuesWaiting& e) {
    if (!Station("values_waiting", e.At)) return false;
    Line.Text("reason", e.Reason);
    return true;
  }
  bool operator()(const TValuesCame& e) {
    if (!Station("values_came", e.At)) return false;
    Line.Number("waited_ms", e.WaitedMs);
    return true;
  }
  bool operator()(const TPortGone& e) {
    if (!Station("gone", e.At)) return false;
    Line.Text("at", e.Place).Number("wait_s", e.WaitSeconds);
    return true;
  }
  bool operator()(const TBoardGone& e) { return Station("board_gone", e.At); }
  bool operator()(const TNotice& e) {
    if (!View.Station) return false;
    // Failure is written raw, as a JSON boolean rather than as a string.
    Line.Text("event", "notice").Text("text", e.Text).Json("failure", e.Failure ? "true" : "false");
    // The counter and the number count only appear on lease news; any other notice has an empty
    // Lease.
    if (!e.Lease.empty()) {
      Line.Text("lease", e.Lease).Number("numbers", e.Numbers);
      if (!e.Counter.empty()) Line.Text("counter", e.Counter);
    }
    return true;
  }
  bool operator()(const TPortStopped& e) {
    if (!Station("port_stopped", e.At)) return false;
    Line.Text("reason", e.Reason);
    return true;
  }
  bool operator()(const TStationEnded& e) {
    if (!View.Station) return false;
    Line.Text("event", "station_end").Signed("exit", e.Exit);
    return true;
  }
  // No view shows the end of all runs.
  bool operator()(const TRunsDone&) { return false; }

 private:
  // The event's name, its port when lines name theirs, and a station's board.
  void Of(const char* name, const TWhere& at) {
    Line.Text("event", name);
    // Outside a station, a single-port run's lines do not name their port.
    if (View.Multiple || View.Station) Line.Text("port", at.Port);
    Board(at);
  }
  void Board(const TWhere& at) {
    // A board of 0 means the event lies outside a station, so no "board" field is written.
    if (View.Station && at.Board) Line.Number("board", at.Board);
  }
  bool Station(const char* name, const TWhere& at) {
    if (!View.Station) return false;
    Line.Text("event", name).Text("port", at.Port);
    Board(at);
    return true;
  }
  // This is a reference to the TJsonEvents view; each TJsonOf is built and dropped inside a single
  // call to Line.
  const TJsonView& View;
};

}  // namespace

std::string TJsonEvents::Line(const TEvent& event) {
  TJsonOf json(View);
  // A hidden event returns "" before Shown is incremented, so "seq" counts shown lines with no
  // gaps. For example, three events whose second is hidden get seq 1 and 2.
  if (!std::visit(json, event.Body)) return std::string();
  // The sequence number and the time stamp always come last, after the kind's own fields.
  return json.Line.Number("seq", ++Shown).Text("time", event.Time).Str();
}

}  // namespace kelvo::line
