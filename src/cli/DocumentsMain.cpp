// kelvo-documents man|completion TEMPLATE OUT: writes kelvo(1) or the bash
// completion from its template and the command's tables; run by the build,
// not installed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/Documents.h"

int main(int argc, char **argv) {
  const std::string kind = argc == 4 ? argv[1] : "";
  if (kind != "man" && kind != "completion") {
    std::fputs("usage: kelvo-documents man|completion TEMPLATE OUT\n", stderr);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream tmpl;
  tmpl << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "kelvo-documents: cannot read %s\n", argv[2]);
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << (kind == "man" ? kelvo::cli::ManPage(tmpl.str()) : kelvo::cli::Completion(tmpl.str()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "kelvo-documents: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
