// results_writer FILE WRITER COUNT: COUNT records into the results file as
// the command writes them, each with a field of 5,000 bytes that names the
// writer and the record, for the test of several processes sharing one file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/ProductionLine.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: results_writer FILE WRITER COUNT\n", stderr);
    return 2;
  }
  kelvo::cli::TResultsFile results;
  std::string reason;
  if (!results.Open(argv[1], reason)) {
    std::fprintf(stderr, "results_writer: %s\n", reason.c_str());
    return 1;
  }
  const std::string writer = argv[2];
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    const std::string tag = writer + "-" + std::to_string(i);
    std::string big;
    while (big.size() < 5000) big += tag + ";";
    if (!results.Record({"2026-01-01T00:00:00Z", tag, "upgrade", big, "", "", "completed", "0", "1", "0"})) return 1;
  }
  return 0;
}
