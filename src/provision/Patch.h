#pragma once
// A board's values written into its own copy of the file's sections: each
// field's bytes at its offset, a section that does not reach a field (or a
// checksum's range) extended with the memory's erased value, 0xFF, to the
// end of the page that holds it; then the checksums, over the patched bytes.
// The pages' data sums are made from these bytes when they are sent.
#include <map>
#include <string>
#include <vector>

#include "firmware/FirmwareImage.h"
#include "provision/Template.h"

namespace kelvo::provision {

// A page the template changed: its bytes before (none for a page the
// section did not reach) and after.
struct TPatchedPage {
  TTargetMemory Memory = tmEeprom;
  uint32_t Page = 0;
  std::vector<uint8_t> Before, After;
};

// The template applied to image with values (each field's value text by
// name; a checksum's is made here, and a field with no value is left as the
// file has it). pages, when given, receives the pages changed in memory
// order. False with the reason (a value its type cannot hold), image then
// partly patched.
bool ApplyTemplate(const TTemplate& t, const std::map<std::string, std::string>& values, TFirmwareImage& image,
                   std::vector<TPatchedPage>* pages, std::string& reason);

// The values that go into a checksum field, each its number as text.
std::string ChecksumValue(const TField& field, const TFirmwareImage& image);

}  // namespace kelvo::provision
