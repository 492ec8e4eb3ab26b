// The font sheet check and conversion on any bytes: either an error the log
// can show, or a whole glyph table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fonts/FontSheet.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TByteBuffer content(std::vector<uint8_t>(data, data + size)), table;
  try {
    ConvertFontSheet(content, table);
  } catch (const EKelvoError&) {
    if (table.Size() != 0) std::abort();  // a refused sheet leaves the table untouched
    return 0;
  }
  if (table.Size() != FontTableSize) std::abort();
  return 0;
}
