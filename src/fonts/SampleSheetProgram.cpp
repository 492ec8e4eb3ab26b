/*
 * Draws a sample font sheet and holds the sample-sheet command's option table. DrawSampleSheet
 * fills a white sheet with 170 glyphs, each framed in black and showing its own index as bars, and
 * the program's main writes that sheet's bytes to the output file.
 */
#include "fonts/SampleSheetProgram.h"

namespace kelvo {

const args::TOption SampleSheetVersion{"--version", nullptr, nullptr, "this program's version"};
const args::TOption SampleSheetHelp{"--help", "-h", nullptr, "this text"};

const args::TCommandTable& SampleSheetProgram() {
  // The table is built once, on the first call, and handed out by reference; it points at the two
  // option objects, which live for the whole program.
  static const args::TCommandTable program{
      "kelvo-sample-sheet", "OUT.bmp", "a font sheet for trying kelvo fonts",
      "Writes a font sheet (8-bit bitmap, 170 x 425, 170 glyphs of 16 x 24) with a frame and the glyph's number in "
      "bars in every glyph, for trying 'kelvo fonts'.",
      {&SampleSheetVersion, &SampleSheetHelp}};
  return program;
}

TFontSheet DrawSampleSheet() {
  TFontSheet sheet(170, 255);  // white paper
  for (int g = 0; g < 170; ++g) {
    for (int x = 0; x < 16; ++x) {
      sheet.SetGlyphPixel(g, x, 0, 0);
      sheet.SetGlyphPixel(g, x, 23, 0);
    }
    for (int y = 0; y < 24; ++y) {
      sheet.SetGlyphPixel(g, 0, y, 0);
      sheet.SetGlyphPixel(g, 15, y, 0);
    }
    // Bit b of the glyph's index becomes a bar on row 3 + 2 * b, from x 3 to 12, so bars sit one
    // row apart. For example, glyph 5 (bits 0 and 2) gets bars on rows 3 and 7. Eight bits cover
    // every index below 170.
    for (int bit = 0; bit < 8; ++bit)
      if (g & (1 << bit))
        for (int x = 3; x < 13; ++x) sheet.SetGlyphPixel(g, x, 3 + 2 * bit, 0);
  }
  return sheet;
}

}  // namespace kelvo
