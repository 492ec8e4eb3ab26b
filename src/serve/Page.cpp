// The station's page: its state from /api/state, brought up to date as each
// event comes from /api/events (a viewer that loses the station says so and
// keeps asking). Everything it needs is in it: no file, script or font from
// anywhere else.
#include "serve/PageServer.h"

namespace kelvo::serve {

namespace {

// The script keeps at most one /api/state request in flight: a refresh asked while one is out only
// sets again, and a single further request follows 200 ms after the first ends, however many asks
// came in between. Each event, missed notice or reopened stream goes through soon, which folds all
// calls within 200 ms into one refresh. The page renders again each second without asking, so the
// time since a port's last change keeps moving (125 s shows as "2 min 5 s"), and a programming
// port's bar is done_pages over total_pages, capped at 100 (30 of 120 fills 25.0%).
constexpr const char* PageText = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kelvo station</title>
<style>
:root { --ok: #1b7f3b; --bad: #b3261e; --busy: #1f5fbf; --mute: #666; --line: #ddd; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; color: #222; background: #f6f7f9; }
header { padding: 12px 16px; background: #20242c; color: #fff; display: flex; flex-wrap: wrap; gap: 4px 16px; align-items: baseline; }
header h1 { font-size: 18px; margin: 0; }
header .file { color: #c8cdd6; overflow-wrap: anywhere; }
#banner { display: none; padding: 8px 16px; background: #fdecea; color: var(--bad); font-weight: 600; }
main { padding: 12px 16px; display: grid; gap: 16px; grid-template-columns: minmax(0, 3fr) minmax(0, 1fr); }
section { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 10px 12px; min-width: 0; }
h2 { font-size: 14px; text-transform: uppercase; letter-spacing: .04em; color: var(--mute); margin: 0 0 8px; }
.totals { display: grid; grid-template-columns: repeat(5, minmax(0, 1fr)); gap: 8px; grid-column: 1 / -1; }
.total { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 8px 10px; }
.total b { display: block; font-size: 22px; }
.total span { color: var(--mute); font-size: 13px; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 6px 6px; border-top: 1px solid var(--line); vertical-align: top; }
th { border-top: none; color: var(--mute); font-weight: 600; font-size: 13px; }
.state { font-weight: 600; white-space: nowrap; }
.completed { color: var(--ok); } .last { font-size: 13px; font-weight: 400; white-space: normal; } .failed, .gone, .stopped { color: var(--bad); } .programming { color: var(--busy); }
.bar { height: 8px; background: #e6e8ec; border-radius: 4px; overflow: hidden; margin-top: 4px; min-width: 80px; }
.bar i { display: block; height: 100%; background: var(--busy); }
.reason { color: var(--bad); font-size: 13px; overflow-wrap: anywhere; white-space: normal; font-weight: 400; }
.values { font-size: 13px; color: #444; overflow-wrap: anywhere; }
.mute { color: var(--mute); }
ol { margin: 0; padding-left: 18px; } li { margin-bottom: 6px; overflow-wrap: anywhere; }
@media (max-width: 760px) {
  main { grid-template-columns: minmax(0, 1fr); }
  .totals { grid-template-columns: repeat(3, minmax(0, 1fr)); }
  thead { display: none; }
  table, tbody, tr, td { display: block; width: 100%; }
  tr { border-top: 1px solid var(--line); padding: 6px 0; }
  td { border: none; padding: 2px 0; }
}
</style>
</head>
<body>
<header><h1 id="station">kelvo station</h1><span id="running" class="mute"></span><span class="file" id="file"></span></header>
<div id="banner"></div>
<main>
  <div class="totals" id="totals"></div>
  <section><h2>Ports</h2>
    <table><thead><tr><th>Port</th><th>State</th><th>Board</th><th>Progress</th><th>On it</th></tr></thead>
    <tbody id="ports"></tbody></table>
  </section>
  <div style="display: grid; gap: 16px; align-content: start; min-width: 0;">
    <section><h2>Records</h2><div id="store" class="mute"></div></section>
    <section><h2>Last failures</h2><ol id="failures"></ol><div id="nofailures" class="mute">None.</div></section>
  </div>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const text = (t) => document.createTextNode(t == null ? "" : String(t));
function el(tag, cls, ...kids) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const k of kids) e.append(k instanceof Node ? k : text(k));
  return e;
}
const said = {waiting: "waiting", held: "held by another program", scan: "waiting for its scan", board: "board there",
  values: "waiting for values", programming: "programming", completed: "completed", failed: "failed",
  gone: "gone", stopped: "not served"};
function since(t) {
  if (!t) return "";
  const s = Math.max(0, Math.round((Date.now() - Date.parse(t)) / 1000));
  return s < 60 ? s + " s" : Math.floor(s / 60) + " min " + (s % 60) + " s";
}
function values(v) {
  if (!v || typeof v !== "object") return "";
  return Object.entries(v).map(([k, x]) => k + " " + x).join(", ");
}
let state = null;
function render() {
  if (!state) return;
  $("station").textContent = "kelvo station " + (state.station || "");
  $("running").textContent = state.running ? "running since " + state.started : "not running";
  $("file").textContent = state.file || "";
  const t = state.totals;
  $("totals").replaceChildren(...[["boards", t.boards], ["completed", t.completed], ["failed", t.failed],
    ["yield", t.yield.toFixed(1) + " %"], ["first-pass yield", t.first_pass_yield.toFixed(1) + " %"]]
    .map(([k, v]) => el("div", "total", el("b", null, v), el("span", null, k))));
  $("ports").replaceChildren(...state.ports.map((p) => {
    const busy = p.state === "programming" && p.total_pages > 0;
    const progress = el("td");
    if (busy) {
      progress.append(text("page " + p.page + " of " + p.pages + " (" + p.memory + ")"));
      const bar = el("div", "bar"), fill = el("i");
      fill.style.width = Math.min(100, 100 * p.done_pages / p.total_pages).toFixed(1) + "%";
      bar.append(fill);
      progress.append(bar);
    }
    const stateCell = el("td", "state " + p.state, said[p.state] || p.state);
    if (p.reason && p.state !== "completed") stateCell.append(el("div", "reason", p.reason));
    // A board that has gone: what became of it stays in sight.
    if (p.state === "waiting" && p.result)
      stateCell.append(el("div", "last " + (p.result === "completed" ? "completed" : "failed"),
        "last board #" + p.board + ": " + p.result));
    const board = el("td", null, p.board ? "#" + p.board + (p.identity ? " " + p.identity : "") : "");
    const v = values(p.values);
    if (v) board.append(el("div", "values", v));
    return el("tr", null, el("td", null, p.port), stateCell, board, progress,
      el("td", "mute", p.state === "waiting" ? "" : since(p.since)));
  }));
  const s = state.store;
  $("store").textContent = (s.reachable ? "The records store answers." : "The records store does not answer: records are kept in the spool.") +
    (s.said ? " " + s.said : "");
  $("failures").replaceChildren(...state.failures.map((f) =>
    el("li", null, f.time + " " + f.port + (f.identity ? " " + f.identity : "") + ": " + f.result,
      el("div", "reason", f.reason))));
  $("nofailures").style.display = state.failures.length ? "none" : "";
}
function banner(message) {
  $("banner").textContent = message || "";
  $("banner").style.display = message ? "block" : "none";
}
let asking = false, again = false;
async function refresh() {
  if (asking) { again = true; return; }
  asking = true;
  try {
    const r = await fetch("/api/state", {cache: "no-store"});
    state = await r.json();
    render();
    banner(state.running ? "" : "The station is not running.");
  } catch (e) {
    banner("The station does not answer: it is not running, or the network is away. Asking again...");
  } finally {
    asking = false;
    if (again) { again = false; setTimeout(refresh, 200); }
  }
}
let pending = null;
function soon() { if (!pending) pending = setTimeout(() => { pending = null; refresh(); }, 200); }
const events = new EventSource("/api/events");
events.onmessage = soon;
events.addEventListener("missed", soon);
events.onopen = soon;
events.onerror = () => banner("The station does not answer: it is not running, or the network is away. Asking again...");
setInterval(() => { render(); }, 1000);
refresh();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The station content's Page() returns this, and the server sends it for the page's route; each
// call returns the same string, which lives until the program ends, so a caller may hold the
// reference.
const std::string& StationPage() {
  // Built from the literal on the first call only; the language runs this initialization once even
  // when threads call at the same time. A HEAD answer takes its Content-Length from this text
  // before its body is dropped.
  static const std::string page = PageText;
  return page;
}

}  // namespace kelvo::serve
