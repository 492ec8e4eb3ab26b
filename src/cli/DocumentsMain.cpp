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

int main(int argc, char **argv) {
  using namespace kelvo;
  const std::string kind = argc == 5 ? argv[1] : "", program = argc == 5 ? argv[2] : "";
  const args::TCommandSpec *single = program == "kelvo-sim"            ? &sim::SimProgram()
                                     : program == "kelvo-sample-sheet" ? &SampleSheetProgram()
                                                                       : nullptr;
  if ((kind != "man" && kind != "completion") || (program != "kelvo" && !single)) {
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
  std::string text;
  if (kind == "man")
    text = single ? cli::ProgramManPage(tmpl.str(), *single) : cli::ManPage(tmpl.str());
  else
    text = single ? cli::ProgramCompletion(tmpl.str(), *single) : cli::Completion(tmpl.str());
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "kelvo-documents: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
