// bench_records [DIR]: what recording costs, on SQLite and the CSV file.
//  - a record's write, each its own transaction (200 of them), against a
//    64 KiB upgrade's wire time at 115200 baud: the ratio the line pays;
//  - 4 processes writing into one SQLite file at once: each record's time,
//    its 99th percentile;
//  - the summary over 1,000,000 records in one SQLite file (made here in one
//    transaction), overall and by lot.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "records/RecordStore.h"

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

// Each write's time, in ms, sorted.
std::vector<double> Writes(const std::string& target, int count) {
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, {}, reason);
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

void Alone(const std::string& dir) {
  // A 64 KiB upgrade's wire time at 115200 baud, pages and replies aside.
  const double upgradeMs = 65536.0 * 10 * 1000 / 115200;
  for (const char* name : {"alone.db", "alone.csv"}) {
    const std::vector<double> t = Writes(dir + "/" + name, 200);
    double sum = 0;
    for (const double v : t) sum += v;
    std::printf("%-10s a record: mean %.2f ms, p99 %.2f ms; %.3f %% of a 64 KiB upgrade's %.0f ms\n", name,
                sum / t.size(), Percentile(t, 0.99), 100 * sum / t.size() / upgradeMs, upgradeMs);
  }
}

void Shared(const std::string& dir, int processes) {
  const std::string target = dir + "/shared.db";
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      const std::vector<double> t = Writes(target, 200);
      std::printf("  process %d: p50 %.2f ms, p99 %.2f ms\n", p, Percentile(t, 0.5), Percentile(t, 0.99));
      std::fflush(stdout);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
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
  for (const char* by : {"", "lot", "day"}) {
    std::vector<TSummaryRow> rows;
    const auto start = TWallClock::now();
    store->Summarize({}, by, rows);
    std::printf("summary over %d records%s%s: %.0f ms, %zu groups\n", records, *by ? " by " : "", by,
                Ms(TWallClock::now() - start), rows.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "kelvo-bench-records").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Alone(dir);
  std::printf("4 processes into one SQLite file, 200 records each:\n");
  std::fflush(stdout);
  Shared(dir, 4);
  Summary(dir, 1000000);
  std::filesystem::remove_all(dir);
  return 0;
}
