// kelvo-documents man|completion PROGRAM TEMPLATE OUT: writes a program's
// manual page or bash completion from its template and the program's own
// option tables; run by the build, not installed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/Documents.h"
#include "fonts/SampleSheetProgram.h"
#include "sim/SimOptions.h"

namespace {

// A program of one command, by its name; nothing for kelvo and the unknown.
const kelvo::args::TCommandTable *SingleProgram(const std::string &name) {
  if (name == "kelvo-sim") return &kelvo::sim::SimProgram();
  if (name == "kelvo-sample-sheet") return &kelvo::SampleSheetProgram();
  return nullptr;
}

std::string Document(const std::string &kind, const std::string &program, const std::string &tmpl) {
  using namespace kelvo;
  const args::TCommandTable *single = SingleProgram(program);
  if (kind == "man") return single ? cli::ProgramManPage(tmpl, *single) : cli::ManPage(tmpl);
  return single ? cli::ProgramCompletion(tmpl, *single) : cli::Completion(tmpl);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string kind = argc == 5 ? argv[1] : "", program = argc == 5 ? argv[2] : "";
  if ((kind != "man" && kind != "completion") || (program != "kelvo" && !SingleProgram(program))) {
    std::fputs("usage: kelvo-documents man|completion kelvo|kelvo-sim|kelvo-sample-sheet TEMPLATE OUT\n", stderr);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream tmpl;
  tmpl << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "kelvo-documents: cannot read %s\n", argv[3]);
    return 1;
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << Document(kind, program, tmpl.str());
  out.close();
  if (!out) {
    std::fprintf(stderr, "kelvo-documents: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
