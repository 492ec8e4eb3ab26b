// A provisioning template of any text: read without a crash; one that is
// taken, applied to a file's sections with every field's value its own
// name's text or a number, stays within what its fields and checksums reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "provision/Patch.h"
#include "provision/Template.h"

using namespace kelvo;
using namespace kelvo::provision;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Small pages: a field far out is refused, not allocated.
  const std::array<uint32_t, TargetMemoryCount> pageSizes = {8, 8, 8};
  TTemplate t;
  std::string reason;
  if (!ReadTemplate(text, pageSizes, t, reason)) {
    if (reason.empty()) std::abort();
    return 0;
  }
  TFirmwareImage image;
  for (const TTargetMemory m : TargetMemories) image[m].PageSize = pageSizes[m];
  std::map<std::string, std::string> values;
  for (const TField& f : t.Fields) values[f.Name] = f.Source.Value.empty() ? "7" : f.Source.Value;
  std::vector<TPatchedPage> pages;
  if (!ApplyTemplate(t, values, image, &pages, reason)) return 0;
  for (const TField& f : t.Fields)
    if (image[f.Memory].Data.Size() < static_cast<uint64_t>(f.Offset) + f.Length ||
        image[f.Memory].Data.Size() > MemoryLimit(pageSizes[f.Memory]))
      std::abort();
  return 0;
}
