// bench_records [DIR] [--odbc CONNECTION] [--boards] [--summary]: what recording costs, on SQLite,
// the CSV file and, with --odbc, a database server (its password from
// KELVO_RESULTS_PASSWORD; the bench works in a schema of its own there).
//  - a record's write, each its own transaction (200 of them), against a
//    64 KiB upgrade's wire time at 115200 baud: the ratio the line pays;
//  - 4 processes writing into one SQLite file at once, and 16 into the
//    server: each record's time, the 99th percentile over all of them;
//  - the summary over 1,000,000 records in one SQLite file (made here in one
//    transaction, the boards' tally kept as the records go in), overall and
//    by each grouping, at rest and with both cores busy, and one lot's from
//    its records (--summary: this alone);
//  - each board's own values: a serial and a MAC reserved, a label made, a
//    64 KiB file's copy patched, the numbers settled, against the same
//    upgrade's time; and 16 stations (processes) reserving from one counter
//    on the server at once: each reservation's time, and no number twice,
//    beside 16 writers of records in the same run (--boards: these alone);
//  - the same board's values from a station's lease of 16 (refilled on its
//    own thread), and 16 stations leasing 16 numbers at a time from one
//    counter on the server at once: each lease's time, no number twice.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "firmware/FirmwareImage.h"
#include "provision/Patch.h"
#include "provision/Template.h"
#include "provision/Values.h"
#include "records/RecordStore.h"
#include "serve/LinePage.h"

using namespace kelvo;
using TWallClock = std::chrono::steady_clock;

namespace {

double Ms(TWallClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TRecord Sample(int i) {
  TRecord r;
  r.Id = NewRecordId();
  r.Time = UtcNowText();
  r.Started = r.Time;
  r.Port = "/dev/ttyUSB" + std::to_string(i % 4) + " #" + std::to_string(i);
  r.Operation = "upgrade";
  r.File = "/srv/fw/release-1.2.fw";
  r.Result = i % 10 == 3 ? "transfer failed" : "completed";
  r.Lot = "lot " + std::to_string(i % 50);
  r.Station = "bench-" + std::to_string(i % 8);
  r.Board = "B" + std::to_string(i / 2);
  r.FileSha256 = std::string(64, 'a');
  return r;
}

TStoreOptions Options(const std::string& dir) {
  TStoreOptions options;
  if (const char* password = std::getenv("KELVO_RESULTS_PASSWORD")) options.Password = password;
  options.Spool = dir + "/spool.db";
  options.Notice = [](const std::string& line) { std::fprintf(stderr, "bench_records: %s\n", line.c_str()); };
  return options;
}

// Each write's time, in ms, sorted.
std::vector<double> Writes(const std::string& dir, const std::string& target, int count) {
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, Options(dir), reason);
  std::vector<double> times;
  if (!store) {
    std::fprintf(stderr, "bench_records: %s: %s\n", target.c_str(), reason.c_str());
    return times;
  }
  for (int i = 0; i < count; ++i) {
    const TRecord record = Sample(i);
    const auto start = TWallClock::now();
    if (!store->Write(record)) std::fprintf(stderr, "bench_records: %s\n", store->Failure().c_str());
    times.push_back(Ms(TWallClock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times;
}

double Percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

void Alone(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& targets) {
  // A 64 KiB upgrade's wire time at 115200 baud, pages and replies aside.
  const double upgradeMs = 65536.0 * 10 * 1000 / 115200;
  for (const auto& [name, target] : targets) {
    const std::vector<double> t = Writes(dir, target, 200);
    double sum = 0;
    for (const double v : t) sum += v;
    std::printf("%-10s a record: mean %.2f ms, p99 %.2f ms; %.3f %% of a 64 KiB upgrade's %.0f ms\n", name.c_str(),
                sum / t.size(), Percentile(t, 0.99), 100 * sum / t.size() / upgradeMs, upgradeMs);
  }
}

// processes writing 200 records each into target at once: every record's
// time, over all of them.
void Shared(const std::string& dir, const std::string& name, const std::string& target, int processes) {
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      const std::vector<double> t = Writes(dir, target, 200);
      FILE* out = std::fopen((dir + "/times-" + std::to_string(p)).c_str(), "w");
      for (const double v : t) std::fprintf(out, "%f\n", v);
      std::fclose(out);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
  std::vector<double> all;
  for (int p = 0; p < processes; ++p) {
    FILE* in = std::fopen((dir + "/times-" + std::to_string(p)).c_str(), "r");
    for (double v; in && std::fscanf(in, "%lf", &v) == 1;) all.push_back(v);
    if (in) std::fclose(in);
  }
  std::sort(all.begin(), all.end());
  std::printf("%d processes into %s, 200 records each: %zu records, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              processes, name.c_str(), all.size(), Percentile(all, 0.5), Percentile(all, 0.99),
              all.empty() ? 0 : all.back());
  std::fflush(stdout);
}

// The line's page over a store of records: its state read (what `kelvo
// serve` does every few seconds, the shift being every record dated from 8
// hours ago on), /api/state answered, and a board's history looked up.
void LinePageOver(const std::string& target, int records) {
  TStoreOptions readOnly;
  readOnly.ReadOnly = true;
  std::string reason;
  std::unique_ptr<TRecordStore> store = OpenRecordStore(target, readOnly, reason);
  if (!store) {
    std::fprintf(stderr, "bench_records: %s\n", reason.c_str());
    return;
  }
  auto start = TWallClock::now();
  serve::TLineContent line(std::move(store), target, 8, 3600000);
  const double read = Ms(TWallClock::now() - start);
  std::string json;
  start = TWallClock::now();
  line.Api("/api/state", json);
  const double state = Ms(TWallClock::now() - start);
  start = TWallClock::now();
  std::string history;
  line.Api("/api/board?q=" + Sample(records / 2).Board, history);
  std::printf("the line's page over %d records: its state read in %.0f ms (%zu bytes), /api/state answered in %.2f "
              "ms, a board's history in %.0f ms\n",
              records, read, json.size(), state, Ms(TWallClock::now() - start));
}

void Summary(const std::string& dir, int records) {
  const std::string target = dir + "/million.db";
  {
    std::string reason;
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, {}, reason);
    if (!store) return;
  }
  sqlite3* db = nullptr;
  sqlite3_open(target.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO records (record_id, time, port, result, lot, station, board, file_sha256) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  for (int i = 0; i < records; ++i) {
    const TRecord r = Sample(i);
    const std::string time = "2026-12-" + std::to_string(10 + i % 20) + "T08:00:00Z";
    int k = 1;
    for (const std::string* v : {&r.Id, &time, &r.Port, &r.Result, &r.Lot, &r.Station, &r.Board, &r.FileSha256})
      sqlite3_bind_text(insert, k++, v->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, {}, reason);
  LinePageOver(target, records);
  // At rest, then with both cores kept busy (a load of 2) by two spinning
  // threads: the whole line from the boards' tally, and one lot's records
  // (a filter: counted from the records themselves).
  for (const bool busy : {false, true}) {
    std::atomic<bool> spinning{busy};
    std::vector<std::thread> load;
    for (int i = 0; busy && i < 2; ++i)
      load.emplace_back([&spinning] {
        for (volatile uint64_t n = 0; spinning; n = n + 1) {
        }
      });
    for (const char* by : {"", "lot", "station", "day", "file"}) {
      std::vector<TSummaryRow> rows;
      const auto start = TWallClock::now();
      store->Summarize({}, by, rows);
      std::printf("summary over %d records%s%s%s: %.0f ms, %zu groups\n", records, *by ? " by " : "", by,
                  busy ? ", both cores busy" : "", Ms(TWallClock::now() - start), rows.size());
    }
    TRecordFilter oneLot;
    oneLot.Lot = Sample(0).Lot;
    std::vector<TSummaryRow> rows;
    const auto start = TWallClock::now();
    store->Summarize(oneLot, "", rows);
    std::printf("summary of lot %s (%llu records) from the records%s: %.0f ms\n", oneLot.Lot.c_str(),
                static_cast<unsigned long long>(rows.empty() ? 0 : rows[0].Attempts), busy ? ", both cores busy" : "",
                Ms(TWallClock::now() - start));
    spinning = false;
    for (std::thread& t : load) t.join();
  }
  std::fflush(stdout);
}

constexpr const char* BoardTemplate = R"({"fields": [
  {"name": "serial", "memory": "eeprom", "offset": 0, "type": "u32le",
   "source": {"counter": "serial", "start": 1000, "end": 99999999}},
  {"name": "mac", "memory": "eeprom", "offset": 4, "type": "mac",
   "source": {"counter": "mac", "start": "70:B3:D5:00:00:00", "end": "70:B3:D5:FF:FF:FF"}},
  {"name": "label", "memory": "eeprom", "offset": 16, "type": "ascii", "length": 12, "source": {"format": "KV-{serial:06}"}},
  {"name": "crc", "memory": "eeprom", "offset": 40, "type": "u16le",
   "source": {"crc16-ccitt": {"memory": "eeprom", "from": 0, "to": 40}}}
]})";

// One board's values made, its copy of a 64 KiB upgrade patched and its
// numbers settled, 200 boards: the time a board's provisioning adds.
void Provisioning(const std::string& dir, const std::string& name, const std::string& target, uint32_t lease = 0) {
  const double upgradeMs = 65536.0 * 10 * 1000 / 115200;
  TFirmwareImage image;
  image[tmFlash].PageSize = 264;
  image[tmEeprom].PageSize = 32;
  image[tmFlashRbf].PageSize = 264;
  image[tmFlash].Data.SetSize(64 * 1024 - 1024);
  image[tmEeprom].Data.SetSize(1024);
  provision::TTemplate t;
  std::string reason;
  if (!provision::ReadTemplate(BoardTemplate, {264, 32, 264}, t, reason)) return;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, Options(dir), reason);
  if (!store) {
    std::fprintf(stderr, "bench_records: %s\n", reason.c_str());
    return;
  }
  provision::TValueMaker maker(t, store.get(), RunProgram, nullptr);
  maker.Load(reason);
  const std::string holder = "bench/" + std::to_string(getpid());
  if (lease) store->UseLeases(maker.Counters({}), holder, lease);
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    const auto start = TWallClock::now();
    provision::TBoardRequest request;
    request.Claim = {NewRecordId(), "", holder};
    provision::TBoardValues values;
    if (maker.Make(request, values, reason) != provision::vrMade) std::fprintf(stderr, "bench_records: %s\n", reason.c_str());
    TFirmwareImage copy = image;
    provision::ApplyTemplate(t, values.Values, copy, nullptr, reason);
    if (!lease) store->Settle(request.Claim.RecordId, true);
    times.push_back(Ms(TWallClock::now() - start));
  }
  store->EndLeases();
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (const double v : times) sum += v;
  std::printf("%-10s a board's values (2 numbers %s, patched): mean %.2f ms, p99 %.2f ms; %.3f %% "
              "of a 64 KiB upgrade's %.0f ms\n",
              name.c_str(), lease ? "from the station's lease" : "reserved and settled", sum / times.size(),
              Percentile(times, 0.99), 100 * sum / times.size() / upgradeMs, upgradeMs);
}

// processes reserving 200 numbers each from one counter at once: each
// reservation's time over all of them, and whether any number came twice.
void Reservations(const std::string& dir, const std::string& target, int processes) {
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::string reason;
      const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, Options(dir), reason);
      FILE* out = std::fopen((dir + "/reserved-" + std::to_string(p)).c_str(), "w");
      const TRecordStore::TCounter counter{"stations", 1, 1, 1u << 30};
      for (int i = 0; store && i < 200; ++i) {
        uint64_t value = 0;
        const auto start = TWallClock::now();
        if (store->Reserve(counter, {NewRecordId(), "", "bench/" + std::to_string(p)}, value) !=
            TRecordStore::rsReserved)
          std::fprintf(stderr, "bench_records: %s\n", store->Failure().c_str());
        std::fprintf(out, "%f %llu\n", Ms(TWallClock::now() - start), static_cast<unsigned long long>(value));
      }
      std::fclose(out);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
  std::vector<double> all;
  std::vector<unsigned long long> numbers;
  for (int p = 0; p < processes; ++p) {
    FILE* in = std::fopen((dir + "/reserved-" + std::to_string(p)).c_str(), "r");
    double ms = 0;
    unsigned long long value = 0;
    while (in && std::fscanf(in, "%lf %llu", &ms, &value) == 2) {
      all.push_back(ms);
      numbers.push_back(value);
    }
    if (in) std::fclose(in);
  }
  std::sort(all.begin(), all.end());
  std::sort(numbers.begin(), numbers.end());
  const size_t distinct = static_cast<size_t>(std::unique(numbers.begin(), numbers.end()) - numbers.begin());
  std::printf("%d stations reserving from one counter on the server, 200 each: %zu reservations, %zu distinct, p50 "
              "%.2f ms, p99 %.2f ms, max %.2f ms\n",
              processes, all.size(), distinct, Percentile(all, 0.5), Percentile(all, 0.99),
              all.empty() ? 0 : all.back());
  std::fflush(stdout);
}

// processes leasing 16 numbers at a time from one counter at once, 20
// leases each: each lease's time over all of them, and whether any number
// came twice.
void Leases(const std::string& dir, const std::string& target, int processes) {
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::string reason;
      const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, Options(dir), reason);
      FILE* out = std::fopen((dir + "/leased-" + std::to_string(p)).c_str(), "w");
      const TRecordStore::TCounter counter{"leases", 1, 1, 1u << 30};
      for (int i = 0; store && i < 20; ++i) {
        std::vector<uint64_t> values;
        const auto start = TWallClock::now();
        if (store->Lease(counter, "bench/" + std::to_string(p), 16, values) != TRecordStore::rsReserved)
          std::fprintf(stderr, "bench_records: %s\n", store->Failure().c_str());
        const double ms = Ms(TWallClock::now() - start);
        for (const uint64_t v : values) std::fprintf(out, "%f %llu\n", ms, static_cast<unsigned long long>(v));
      }
      std::fclose(out);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
  std::vector<double> all;
  std::vector<unsigned long long> numbers;
  for (int p = 0; p < processes; ++p) {
    FILE* in = std::fopen((dir + "/leased-" + std::to_string(p)).c_str(), "r");
    double ms = 0, last = -1;
    unsigned long long value = 0;
    while (in && std::fscanf(in, "%lf %llu", &ms, &value) == 2) {
      if (ms != last) all.push_back(ms);  // a lease's time once
      last = ms;
      numbers.push_back(value);
    }
    if (in) std::fclose(in);
  }
  std::sort(all.begin(), all.end());
  std::sort(numbers.begin(), numbers.end());
  const size_t distinct = static_cast<size_t>(std::unique(numbers.begin(), numbers.end()) - numbers.begin());
  std::printf("%d stations leasing 16 numbers at a time from one counter, 20 leases each: %zu numbers, %zu distinct, "
              "p50 %.2f ms, p99 %.2f ms, max %.2f ms a lease\n",
              processes, numbers.size(), distinct, Percentile(all, 0.5), Percentile(all, 0.99),
              all.empty() ? 0 : all.back());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (std::filesystem::temp_directory_path() / "kelvo-bench-records").string(), odbc;
  bool boardsOnly = false, summaryOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--odbc" && i + 1 < argc) odbc = argv[++i];
    else if (std::string(argv[i]) == "--boards") boardsOnly = true;
    else if (std::string(argv[i]) == "--summary") summaryOnly = true;
    else dir = argv[i];
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A schema of the bench's own on the server, made at connection.
  const std::string schema = "bench" + std::to_string(getpid());
  const std::string server =
      "odbc:" + odbc + ";ConnSettings={CREATE SCHEMA IF NOT EXISTS " + schema + ";SET search_path TO " + schema + "}";
  if (summaryOnly) {
    Summary(dir, 1000000);
    std::filesystem::remove_all(dir);
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> alone{{"sqlite", dir + "/alone.db"}, {"csv", dir + "/alone.csv"}};
  if (!odbc.empty()) alone.emplace_back("server", server);
  if (!boardsOnly) Alone(dir, alone);
  Provisioning(dir, "sqlite", dir + "/provision.db");
  Provisioning(dir, "sqlite", dir + "/leased.db", 16);
  if (!odbc.empty()) Provisioning(dir, "server", server);
  if (!odbc.empty()) Provisioning(dir, "server", server, 16);
  if (!boardsOnly) Shared(dir, "one SQLite file", dir + "/shared.db", 4);
  if (!odbc.empty()) Shared(dir, "one database server", server, 16);
  if (!odbc.empty()) Reservations(dir, server, 16);
  if (!odbc.empty()) Leases(dir, server, 16);
  if (!boardsOnly) Summary(dir, 1000000);
  std::filesystem::remove_all(dir);
  return 0;
}
