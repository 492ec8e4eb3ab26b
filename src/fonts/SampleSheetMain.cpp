// kelvo-sample-sheet OUT.bmp: a font sheet with a recognisable pattern in
// every glyph (a frame and the glyph's number in bars), for trying the tool.
#include <cstdio>
#include <string>

#include "base/ByteBuffer.h"
#include "base/Errors.h"
#include "base/Version.h"
#include "fonts/FontSheetWriter.h"

namespace {
const char* const Usage =
    "usage: kelvo-sample-sheet OUT.bmp     kelvo-sample-sheet --version\n"
    "Writes a font sheet (8-bit bitmap, 170 x 425, 170 glyphs of 16 x 24) with a\n"
    "frame and the glyph's number in bars in every glyph, for trying 'kelvo fonts'.\n";
}  // namespace

int main(int argc, char** argv) {
  const std::string out = argc == 2 ? argv[1] : "";
  if (out == "--help" || out == "-h") {
    std::fputs(Usage, stdout);
    return 0;
  }
  if (out == "--version") {
    std::puts("kelvo-sample-sheet " KELVO_VERSION);
    return 0;
  }
  // A name that begins with "-" is a mistyped option far more often than a file.
  if (argc != 2 || out.empty() || out[0] == '-') {
    std::fputs(Usage, stderr);
    return 2;
  }
  kelvo::TFontSheet sheet(170, 255);  // white paper
  for (int g = 0; g < 170; ++g) {
    for (int x = 0; x < 16; ++x) {
      sheet.SetGlyphPixel(g, x, 0, 0);
      sheet.SetGlyphPixel(g, x, 23, 0);
    }
    for (int y = 0; y < 24; ++y) {
      sheet.SetGlyphPixel(g, 0, y, 0);
      sheet.SetGlyphPixel(g, 15, y, 0);
    }
    for (int bit = 0; bit < 8; ++bit)
      if (g & (1 << bit))
        for (int x = 3; x < 13; ++x) sheet.SetGlyphPixel(g, x, 3 + 2 * bit, 0);
  }
  try {
    kelvo::TByteBuffer(sheet.Bytes()).SaveToFile(out);
  } catch (const kelvo::EKelvoError& e) {
    std::fprintf(stderr, "kelvo-sample-sheet: %s%s%s\n", e.what(), e.Reason().empty() ? "" : ": ", e.Reason().c_str());
    return 3;
  }
  return 0;
}
