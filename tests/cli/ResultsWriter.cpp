// results_writer TARGET WRITER COUNT [GO]: COUNT records into the store (a
// results file or a database) as the command writes them, each with a field
// of 5,000 bytes that names the writer and the record, for the test of
// several processes sharing one store.
// With GO, it says it is ready (the file GO.WRITER) and starts once GO
// exists, so that every writer opens the new file at the same moment.
// A server's password comes from KELVO_RESULTS_PASSWORD; the spool is
// RESULTS_WRITER_SPOOL's (a record spooled is none written: it says so).
// results_writer --hold DATABASE SIGNAL: another program that holds a SQLite
// store (made when new) in a write transaction, for the tests of what waits
// for it: it says so with the file SIGNAL.held, and lets go once SIGNAL
// exists (or after two minutes).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <chrono>
#include <filesystem>
#include <thread>

#include "records/RecordStore.h"
#include "records/SqliteDatabase.h"

namespace {

int Hold(const std::string& database, const std::string& signal) {
  std::string reason;
  if (!kelvo::OpenRecordStore(database, {}, reason)) {
    std::fprintf(stderr, "results_writer: %s\n", reason.c_str());
    return 1;
  }
  kelvo::TSqliteDatabase held(database, {});
  if (!held.Open(reason) || !held.Exec("BEGIN EXCLUSIVE", reason)) {
    std::fprintf(stderr, "results_writer: %s\n", reason.c_str());
    return 1;
  }
  std::fclose(std::fopen((signal + ".held").c_str(), "w"));
  for (int waited = 0; waited < 120000 && !std::filesystem::exists(signal); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--hold") return Hold(argv[2], argv[3]);
  if (argc != 4 && argc != 5) {
    std::fputs("usage: results_writer FILE WRITER COUNT [GO]\n", stderr);
    return 2;
  }
  if (argc == 5) std::fclose(std::fopen((std::string(argv[4]) + "." + argv[2]).c_str(), "w"));
  if (argc == 5)
    for (int waited = 0; !std::filesystem::exists(argv[4]); ++waited) {
      if (waited > 60000) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  std::string reason;
  kelvo::TStoreOptions options;
  if (const char* password = std::getenv("KELVO_RESULTS_PASSWORD")) options.Password = password;
  if (const char* spool = std::getenv("RESULTS_WRITER_SPOOL")) options.Spool = spool;
  bool spooled = false;
  options.Notice = [&spooled](const std::string& line) {
    std::fprintf(stderr, "results_writer: %s\n", line.c_str());
    spooled = true;
  };
  const std::unique_ptr<kelvo::TRecordStore> store = kelvo::OpenRecordStore(argv[1], options, reason);
  if (!store) {
    std::fprintf(stderr, "results_writer: %s\n", reason.c_str());
    return 1;
  }
  const std::string writer = argv[2];
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    kelvo::TRecord record;
    record.Id = kelvo::NewRecordId();
    record.Time = "2026-01-01T00:00:00Z";
    record.Port = writer + "-" + std::to_string(i);
    record.Operation = "upgrade";
    while (record.File.size() < 5000) record.File += record.Port + ";";
    record.Result = "completed";
    if (!store->Write(record)) {
      std::fprintf(stderr, "results_writer: %s\n", store->Failure().c_str());
      return 1;
    }
  }
  return spooled ? 1 : 0;
}
