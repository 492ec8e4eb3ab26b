// The .fw reader and the verdict an upgrade gives before it connects, on any
// bytes: no crash, no read outside the file, and a verdict that lets through
// only what the engine can send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/Operations.h"
#include "base/ByteBuffer.h"
#include "firmware/FirmwareImage.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TByteBuffer content(std::vector<uint8_t>(data, data + size));
  TFirmwareImage image;
  try {
    ReadFirmwareImage(content, image, [](const std::string&) {});
  } catch (const EStreamReadError&) {
    return 0;
  }
  if (!FirmwareFault(image).empty()) return 0;
  // What the verdict lets through fits the pages and page numbers of a transfer.
  for (const TFirmwareSection& section : image.Sections)
    if (CheckPageGeometry(section.PageSize, section.Data.Size(), 0) != pgFits) std::abort();
  return 0;
}
