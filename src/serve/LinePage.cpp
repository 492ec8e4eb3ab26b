/*
 * Serves a production line's status as one HTML page and two JSON endpoints. TLineContent reads
 * its record store once on construction and then every EveryMs on its own thread, building the
 * whole /api/state document as text in State under StateLock. /api/state hands out that cached
 * text, so page views never touch the store, while /api/board queries the store directly for one
 * board's history. StoreLock serializes every use of the store by the refresher and by board
 * queries. The destructor stops and joins the thread before the members it uses are destroyed.
 */
#include "serve/LinePage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>

#include "base/Clock.h"
#include "base/Text.h"

namespace kelvo::serve {

namespace {

using nlohmann::json;

// The state page shows at most 20 failures, and a board's history at most 200 records.
constexpr size_t LastFailures = 20, HistoryRecords = 200;

// UTC as records keep it, hours ago.
std::string UtcHoursAgo(uint32_t hours) {
  std::tm utc{};
  // Empty when the time cannot be converted; otherwise ISO 8601 with a Z, so 8 hours before
  // 14:05:00 UTC ends in T06:05:00Z.
  if (!UtcTime(std::time(nullptr) - static_cast<std::time_t>(hours) * 3600, utc)) return std::string();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

double Share(uint64_t part, uint64_t whole) {
  // A percentage, with 0 for an empty whole: 47 of 50 gives 94.0.
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

json Row(const TSummaryRow& row, const char* key) {
  uint64_t failed = 0;
  // failed_attempts sums the counts of every failing result; yield is LastCompleted over Boards,
  // and first_pass_yield is FirstCompleted over Boards.
  for (const auto& [result, count] : row.Failures) failed += count;
  return {{key, row.Group},
          {"attempts", row.Attempts},
          {"boards", row.Boards},
          {"completed", row.LastCompleted},
          {"yield", Share(row.LastCompleted, row.Boards)},
          {"first_pass_yield", Share(row.FirstCompleted, row.Boards)},
          {"failed_attempts", failed}};
}

json RecordJson(const TRecord& r) {
  // Values holds JSON text. Parsing with exceptions off does not throw on malformed text, and an
  // empty string becomes null.
  json values = r.Values.empty() ? json(nullptr) : json::parse(r.Values, nullptr, false);
  return {{"time", r.Time},   {"station", r.Station}, {"port", r.Port},   {"result", r.Result}, {"exit", r.Exit},
          {"board", r.Board}, {"lot", r.Lot},         {"file", r.File},   {"values", values},   {"record", r.Id}};
}

// A query's value of name, its %XX and + undone ("" when it is not there).
std::string QueryValue(const std::string& target, const std::string& name) {
  // Returns the first pair whose name matches. A + becomes a space and %XX becomes a byte, while a
  // % without two hex digits after it is kept as is: "q=a%2Fb+c" gives "a/b c".
  const size_t question = target.find('?');
  if (question == std::string::npos) return std::string();
  const std::string query = target.substr(question + 1);
  // The test start <= size lets a query ending in & still check its empty last pair; end + 1 then
  // passes the size and ends the loop.
  for (size_t start = 0; start <= query.size();) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    // rfind at position 0 is a prefix test, so "q=" does not match "xq=".
    if (pair.rfind(name + "=", 0) == 0) {
      std::string value;
      for (size_t i = name.size() + 1; i < pair.size(); ++i) {
        const char c = pair[i];
        if (c == '+') value += ' ';
        else if (c == '%' && i + 2 < pair.size() && std::isxdigit(static_cast<unsigned char>(pair[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(pair[i + 2]))) {
          // The i + 2 < size test above means that both hex digits exist before stoi reads them.
          value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else value += c;
      }
      return value;
    }
    start = end + 1;
  }
  return std::string();
}

}  // namespace

TLineContent::TLineContent(std::unique_ptr<TRecordStore> store, std::string shown, uint32_t shiftHours,
                           uint32_t everyMs)
    : Store(std::move(store)), Shown(std::move(shown)), ShiftHours(shiftHours), EveryMs(everyMs) {
  std::string reason;
  // Reads once before the thread starts, so State holds a document from the first request on; a
  // failed read still leaves a document that carries its error.
  Refresh(reason);
  // Started last, after every member the refresher uses has been set.
  Thread = std::thread(&TLineContent::Refresher, this);
}

TLineContent::~TLineContent() {
  {
    // Quit is set under WakeLock, so the refresher cannot miss it between checking the predicate
    // and waiting.
    const std::lock_guard<std::mutex> wake(WakeLock);
    Quit = true;
  }
  Wake.notify_all();
  if (Thread.joinable()) Thread.join();
}

const std::string& TLineContent::Page() const { return LinePage(); }

void TLineContent::Refresher() {
  std::unique_lock<std::mutex> wake(WakeLock);
  // wait_for returns true only once Quit is set, which ends the loop; a time-out with Quit false
  // leads to a refresh.
  while (!Wake.wait_for(wake, std::chrono::milliseconds(EveryMs), [this] { return Quit; })) {
    // WakeLock is released during Refresh, so the destructor waits at most for the current read to
    // end rather than also for the lock.
    wake.unlock();
    std::string reason;
    Refresh(reason);
    wake.lock();
  }
}

bool TLineContent::Refresh(std::string& reason) {
  const auto began = std::chrono::steady_clock::now();
  TRecordFilter shift;
  shift.Since = UtcHoursAgo(ShiftHours);
  std::vector<TSummaryRow> all, stations, lots;
  std::vector<TRecord> failed;
  TRecordFilter lastFailures = shift;
  lastFailures.FailedOnly = true;
  // Newest keeps only the shift's LastFailures latest failed records.
  lastFailures.Newest = LastFailures;
  json state = {{"target", Shown}, {"since", shift.Since}, {"shift_hours", ShiftHours}, {"read", UtcNowText()}};
  json byStation = json::array(), byLot = json::array();
  {
    const std::lock_guard<std::mutex> one(StoreLock);
    // The four reads stop at the first failure. The error is written into the document, and
    // whatever was read is still shown.
    if (!Store->Summarize(shift, "", all) || !Store->Summarize(shift, "station", stations) ||
        !Store->Summarize(shift, "lot", lots) || !Store->Read(lastFailures, failed)) {
      reason = Store->Failure();
      state["error"] = reason;
    }
    // Each station's last record.
    for (const TSummaryRow& row : stations) {
      TRecordFilter newest;
      newest.Station = row.Group;
      newest.Newest = 1;
      std::vector<TRecord> last;
      Store->Read(newest, last);
      json j = Row(row, "station");
      j["last"] = last.empty() ? std::string() : last[0].Time;
      byStation.push_back(std::move(j));
    }
  }
  json failures = json::array();
  // Listed in the reverse of the order the store returned them.
  for (auto r = failed.rbegin(); r != failed.rend(); ++r) failures.push_back(RecordJson(*r));
  for (const TSummaryRow& row : lots) byLot.push_back(Row(row, "lot"));
  TSummaryRow none;
  none.Group = "all";
  // A shift with no records gives a row of zeros whose group is "all".
  state["totals"] = Row(all.empty() ? none : all[0], "group");
  state["stations"] = std::move(byStation);
  state["lots"] = std::move(byLot);
  state["failures"] = std::move(failures);
  // How long the store took to read: what a viewer's figures lag at most.
  state["read_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  const std::lock_guard<std::mutex> one(StateLock);
  // error_handler_t::replace writes U+FFFD for invalid UTF-8 in the record text instead of
  // throwing.
  State = state.dump(-1, ' ', false, json::error_handler_t::replace);
  // True only when none of the four main reads failed.
  return reason.empty();
}

std::string TLineContent::History(const std::string& query) {
  json out = {{"query", query}, {"records", json::array()}};
  // An empty query returns an empty record list without touching the store.
  if (query.empty()) return out.dump();
  // By its identity, or by any of its values ("serial":"1042" holds :"1042").
  TRecordFilter byBoard, byValue;
  byBoard.Board = query;
  // The query is itself JSON-escaped, so a quote or backslash in it matches the stored text as
  // written.
  byValue.Values = {":" + json(query).dump(-1, ' ', false, json::error_handler_t::replace)};
  std::vector<TRecord> boards, valued;
  {
    const std::lock_guard<std::mutex> one(StoreLock);
    if (!Store->Read(byBoard, boards) || !Store->Read(byValue, valued)) out["error"] = Store->Failure();
  }
  // Keyed by time and then id, so a record that both searches found is listed once, and the keys
  // order by time text.
  std::map<std::string, const TRecord*> found;
  for (const auto* list : {&boards, &valued})
    for (const TRecord& r : *list) found.emplace(r.Time + " " + r.Id, &r);
  // Walks from the greatest key, which is the newest record when the times sort as text, and stops
  // at HistoryRecords.
  for (auto r = found.rbegin(); r != found.rend() && out["records"].size() < HistoryRecords; ++r)
    out["records"].push_back(RecordJson(*r->second));
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool TLineContent::Api(const std::string& target, std::string& json) {
  // Only the path before ? is matched; any other path returns false and leaves json unchanged.
  const std::string path = target.substr(0, target.find('?'));
  if (path == "/api/state") {
    const std::lock_guard<std::mutex> one(StateLock);
    // A copy is taken under StateLock, so a refresh finishing at the same moment cannot tear the
    // text.
    json = State;
    return true;
  }
  if (path == "/api/board") {
    json = History(QueryValue(target, "q"));
    return true;
  }
  return false;
}

}  // namespace kelvo::serve

namespace kelvo::serve {

namespace {

// The page's script fetches /api/state every 5 s and shows a banner while the store reports an
// error or the page does not answer. row() sets textContent, so record text is shown literally and
// never parsed as HTML. A board search reads /api/board with the trimmed, URL-encoded query.
constexpr const char* LinePageText = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kelvo line</title>
<style>
:root { --ok: #1b7f3b; --bad: #b3261e; --mute: #666; --line: #ddd; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; color: #222; background: #f6f7f9; }
header { padding: 12px 16px; background: #20242c; color: #fff; display: flex; flex-wrap: wrap; gap: 4px 16px; align-items: baseline; }
header h1 { font-size: 18px; margin: 0; } header span { color: #c8cdd6; overflow-wrap: anywhere; }
#banner { display: none; padding: 8px 16px; background: #fdecea; color: var(--bad); font-weight: 600; }
main { padding: 12px 16px; display: grid; gap: 16px; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); }
section { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 10px 12px; min-width: 0; overflow-x: auto; }
.wide { grid-column: 1 / -1; }
h2 { font-size: 14px; text-transform: uppercase; letter-spacing: .04em; color: var(--mute); margin: 0 0 8px; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 5px 6px; border-top: 1px solid var(--line); vertical-align: top; }
th { border-top: none; color: var(--mute); font-weight: 600; font-size: 13px; }
.bad { color: var(--bad); } .ok { color: var(--ok); } .mute { color: var(--mute); }
input { font: inherit; padding: 6px 8px; width: min(100%, 320px); }
@media (max-width: 760px) { main { grid-template-columns: minmax(0, 1fr); } }
</style>
</head>
<body>
<header><h1>kelvo line</h1><span id="target"></span><span id="since"></span></header>
<div id="banner"></div>
<main>
  <section class="wide"><h2>This shift</h2><div id="totals" class="mute"></div></section>
  <section><h2>Stations</h2><table><thead><tr><th>Station</th><th>Last record</th><th>Boards</th><th>Yield</th><th>First pass</th></tr></thead><tbody id="stations"></tbody></table></section>
  <section><h2>Lots</h2><table><thead><tr><th>Lot</th><th>Boards</th><th>Yield</th><th>First pass</th></tr></thead><tbody id="lots"></tbody></table></section>
  <section class="wide"><h2>Last failures</h2><table><thead><tr><th>Time</th><th>Station</th><th>Port</th><th>Board</th><th>Result</th></tr></thead><tbody id="failures"></tbody></table></section>
  <section class="wide"><h2>A board's history</h2>
    <form id="search"><input id="q" placeholder="its identity or any of its values (a serial, a MAC)" autocomplete="off"></form>
    <table><thead><tr><th>Time</th><th>Station</th><th>Port</th><th>Result</th><th>Values</th></tr></thead><tbody id="history"></tbody></table>
  </section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
function row(...cells) {
  const tr = document.createElement("tr");
  for (const [value, cls] of cells) {
    const td = document.createElement("td");
    td.textContent = value == null ? "" : String(value);
    if (cls) td.className = cls;
    tr.append(td);
  }
  return tr;
}
const pct = (v) => v.toFixed(1) + " %";
const values = (v) => v && typeof v === "object" ? Object.entries(v).map(([k, x]) => k + " " + x).join(", ") : "";
async function refresh() {
  try {
    const s = await (await fetch("/api/state", {cache: "no-store"})).json();
    $("target").textContent = s.target;
    $("since").textContent = "since " + s.since + " (" + s.shift_hours + " h), read " + s.read;
    const t = s.totals;
    $("totals").textContent = t.boards + " boards, " + t.completed + " completed, yield " + pct(t.yield) +
      ", first-pass yield " + pct(t.first_pass_yield) + ", " + t.attempts + " attempts";
    $("stations").replaceChildren(...s.stations.map((x) => row([x.station], [x.last], [x.boards], [pct(x.yield)], [pct(x.first_pass_yield)])));
    $("lots").replaceChildren(...s.lots.map((x) => row([x.lot], [x.boards], [pct(x.yield)], [pct(x.first_pass_yield)])));
    $("failures").replaceChildren(...s.failures.map((f) => row([f.time], [f.station], [f.port], [f.board || values(f.values)], [f.result, "bad"])));
    $("banner").style.display = s.error ? "block" : "none";
    $("banner").textContent = s.error ? "The records cannot be read: " + s.error : "";
  } catch (e) {
    $("banner").style.display = "block";
    $("banner").textContent = "The line's page does not answer. Asking again...";
  }
}
$("search").addEventListener("submit", async (e) => {
  e.preventDefault();
  const h = await (await fetch("/api/board?q=" + encodeURIComponent($("q").value.trim()), {cache: "no-store"})).json();
  $("history").replaceChildren(...h.records.map((r) => row([r.time], [r.station], [r.port],
    [r.result, r.result === "completed" ? "ok" : "bad"], [values(r.values)])));
});
setInterval(refresh, 5000);
refresh();
</script>
</body>
</html>
)PAGE";

}  // namespace

const std::string& LinePage() {
  // Built once on the first call; C++ runs a local static's initialisation only once, even when
  // requests arrive together.
  static const std::string page = LinePageText;
  return page;
}

}  // namespace kelvo::serve
