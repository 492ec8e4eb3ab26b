/*
 * Writes a template's field values into a firmware image. First each plain field's value is
 * encoded and copied to its offset. Then each checksum field is computed over its range, in the
 * order ChecksumOrder gives, and written the same way. A write that reaches past a section grows
 * that section with 0xFF to whole pages. When asked, the pages that changed are listed by
 * comparing each memory against copies taken before any write.
 */
#include "provision/Patch.h"

#include <algorithm>
#include <cstring>

#include "firmware/Crc32.h"
#include "provision/Encoding.h"

namespace kelvo::provision {

namespace {

// The section made to reach end (a byte offset), extended with 0xFF to the
// end of the page that holds end's last byte.
void Reach(TFirmwareSection& section, uint64_t end) {
  // Nothing grows when the section is already long enough or has no page size. For example, end
  // 300 with 256-byte pages makes 2 pages, 512 bytes, and every byte past the old size becomes
  // 0xFF.
  if (end <= section.Data.Size() || section.PageSize == 0) return;
  const uint64_t pages = (end + section.PageSize - 1) / section.PageSize;
  const uint64_t old = section.Data.Size();
  section.Data.SetSize(pages * section.PageSize);
  std::memset(section.Data.Data() + old, 0xFF, section.Data.Size() - old);
  section.Present = true;
}

void ComparePages(TTargetMemory memory, const TByteBuffer& before, const TFirmwareSection& after,
                  std::vector<TPatchedPage>& pages) {
  if (after.PageSize == 0) return;
  for (uint64_t start = 0; start < after.Data.Size(); start += after.PageSize) {
    const uint64_t size = std::min<uint64_t>(after.PageSize, after.Data.Size() - start);
    const uint8_t* now = after.Data.Data() + start;
    const bool had = start < before.Size();
    const uint64_t hadSize = had ? std::min<uint64_t>(size, before.Size() - start) : 0;
    // A page is skipped only when it existed in full before with the same bytes. A grown or new
    // page is listed, together with whatever part of it existed before.
    if (had && hadSize == size && std::memcmp(before.Data() + start, now, size) == 0) continue;
    TPatchedPage page;
    page.Memory = memory;
    page.Page = static_cast<uint32_t>(start / after.PageSize);
    if (had) page.Before.assign(before.Data() + start, before.Data() + start + hadSize);
    page.After.assign(now, now + size);
    pages.push_back(std::move(page));
  }
}

}  // namespace

std::string ChecksumValue(const TField& field, const TFirmwareImage& image) {
  // Reads From to To of SumMemory's section as it now stands; ApplyTemplate grows that section to
  // To before it calls.
  const TByteBuffer& data = image[field.Source.SumMemory].Data;
  const uint8_t* bytes = data.Data() + field.Source.From;
  const size_t size = field.Source.To - field.Source.From;
  switch (field.Source.Kind) {
    case skCrc16: return std::to_string(Crc16Ccitt(bytes, size));
    case skCrc32: return std::to_string(Crc32Update(bytes, static_cast<uint32_t>(size), 0));
    default: return std::to_string(Sum8(bytes, size));
  }
}

namespace {

// A field's value laid out and written at its offset.
bool PatchField(const TField& field, const std::string& value, TFirmwareImage& image, std::string& reason) {
  std::vector<uint8_t> bytes;
  if (!Encode(field, value, bytes, reason)) {
    reason = "the field " + field.Name + ": " + reason;
    return false;
  }
  TFirmwareSection& section = image[field.Memory];
  // The field may end past the section, so the section grows first and the copy stays inside it.
  Reach(section, static_cast<uint64_t>(field.Offset) + field.Length);
  std::memcpy(section.Data.Data() + field.Offset, bytes.data(), bytes.size());
  return true;
}

}  // namespace

bool ApplyTemplate(const TTemplate& t, const std::map<std::string, std::string>& values, TFirmwareImage& image,
                   std::vector<TPatchedPage>* pages, std::string& reason) {
  std::array<TByteBuffer, TargetMemoryCount> before;
  // Every memory's bytes are copied before any write, for the comparison at the end.
  for (const TTargetMemory memory : TargetMemories) before[memory] = image[memory].Data;
  // The values first, then the checksums over what they made.
  for (const TField& field : t.Fields) {
    const auto found = values.find(field.Name);
    // Kinds from skCrc16 on are skipped here, and so is a field the values do not name; such a
    // field keeps the image's bytes.
    if (field.Source.Kind >= skCrc16 || found == values.end()) continue;
    if (!PatchField(field, found->second, image, reason)) return false;
  }
  // Each checksum after those its range holds, so that it sums their final bytes.
  std::vector<const TField*> sums;
  if (!ChecksumOrder(t, sums, reason)) {
    reason = "the field " + reason + " is in a ring of checksums that sum each other";
    return false;
  }
  for (const TField* field : sums) {
    // The summed range grows first, so that ChecksumValue reads only bytes inside the section; any
    // added part counts as 0xFF.
    Reach(image[field->Source.SumMemory], field->Source.To);
    if (!PatchField(*field, ChecksumValue(*field, image), image, reason)) return false;
  }
  if (pages)
    for (const TTargetMemory memory : TargetMemories) ComparePages(memory, before[memory], image[memory], *pages);
  return true;
}

}  // namespace kelvo::provision
