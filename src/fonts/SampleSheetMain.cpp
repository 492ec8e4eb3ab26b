// kelvo-sample-sheet OUT.bmp: a font sheet for trying the tool.
#include <cstdio>
#include <string>
#include <vector>

#include "base/ByteBuffer.h"
#include "base/Errors.h"
#include "base/Version.h"
#include "fonts/SampleSheetProgram.h"

int main(int argc, char** argv) {
  using namespace kelvo;
  std::string out;
  try {
    // Help and version are checked before the output file is asked for, so either one works
    // without an OUT.bmp.
    const args::TParsed p = args::Parse(std::vector<std::string>(argv, argv + argc), SampleSheetProgram());
    if (p.Has(SampleSheetHelp)) {
      std::fputs(args::CommandHelp("kelvo-sample-sheet", SampleSheetProgram()).c_str(), stdout);
      return 0;
    }
    if (p.Has(SampleSheetVersion)) {
      std::puts("kelvo-sample-sheet " KELVO_VERSION);
      return 0;
    }
    out = p.One("output file");
  } catch (const args::EUsage& e) {
    std::fprintf(stderr, "kelvo-sample-sheet: %s\nTry 'kelvo-sample-sheet --help'.\n", e.what());
    // A mistake in the words exits with 2 (usage), and a failure to draw or save the sheet exits
    // with 3 (file).
    return 2;
  }
  try {
    TByteBuffer(DrawSampleSheet().Bytes()).SaveToFile(out);
  } catch (const EKelvoError& e) {
    // The ": " separator is only printed when there is a reason, so a bare message never ends in a
    // dangling colon.
    std::fprintf(stderr, "kelvo-sample-sheet: %s%s%s\n", e.what(), e.Reason().empty() ? "" : ": ", e.Reason().c_str());
    return 3;
  }
  return 0;
}
