#pragma once
// kelvo-sample-sheet: a font sheet with a recognisable pattern in every glyph
// (a frame and the glyph's number in bars), for trying the tool; its options
// in the option library's tables.
#include "args/Args.h"
#include "fonts/FontSheetWriter.h"

namespace kelvo {

const args::TCommandTable& SampleSheetProgram();
extern const args::TOption SampleSheetVersion, SampleSheetHelp;

// The sheet it writes: 170 glyphs of 16 x 24 on white paper.
TFontSheet DrawSampleSheet();

}  // namespace kelvo
