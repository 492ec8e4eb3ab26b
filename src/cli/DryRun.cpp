// A dry run: the file read and judged as a run would, a provisioning
// template applied with the values that would come next, each patched page
// shown with its bytes before and after and its new data sum, and the page
// counts. No port is opened and nothing is reserved.
#include <algorithm>
#include <ostream>

#include "base/Errors.h"
#include "base/FileOwner.h"
#include "base/Text.h"
#include "cli/Commands.h"
#include "cli/DryRun.h"
#include "line/Provisioning.h"
#include "protocol/BlcFrame.h"
#include "protocol/PageTransfer.h"
#include "provision/Encoding.h"
#include "provision/Patch.h"

namespace kelvo::cli {

namespace {

using namespace provision;
using line::TRunPlan;

constexpr size_t RowBytes = 16;

std::string Hex(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  std::string text;
  for (size_t i = from; i < from + count && i < bytes.size(); ++i) text += Format(i == from ? "%02X" : " %02X", bytes[i]);
  return text;
}

}  // namespace


namespace {

// A field's value as the next board would get it (values: the fields
// before it), with a note: a counter's next number (its start: nothing is
// reserved), a fixed value, a format's text; a list's and a command's come
// when a board is programmed.
std::string WouldBe(const TField& f, const std::map<std::string, std::string>& values, std::string& note) {
  std::string value, reason;
  switch (f.Source.Kind) {
    case skCounter: note = " (would be)"; return CounterText(f, f.Source.Start);
    case skValue: return f.Source.Value;
    case skFormat:
      if (!FormatText(f.Source.Format, values, value, reason)) throw EUsage(reason);
      return value;
    case skList: note = "(the next row of " + f.Source.ListFile + ")"; return value;
    case skCommand: note = "(from " + f.Source.Command[0] + " when the board is programmed)"; return value;
    default: return value;
  }
}

// Each field's value for the dry run, and the words that show them.
std::map<std::string, std::string> WouldBe(const TTemplate& t, const TRunPlan& plan, std::vector<std::string>& shown) {
  const std::map<std::string, std::string> given = line::GivenValues(t, plan.Sets, plan.Provision);
  std::map<std::string, std::string> values;
  for (const TField& f : t.Fields) {
    if (f.Source.Kind >= skCrc16) continue;
    const auto set = given.find(f.Name);
    std::string note;
    const std::string value = set != given.end() ? set->second : WouldBe(f, values, note);
    if (!value.empty()) values[f.Name] = value;
    shown.push_back(f.Name + " " + (f.Secret && !value.empty() ? std::string("(secret)") : value) + note);
  }
  return values;
}

void PrintPage(const TPatchedPage& page, uint32_t pageSize, std::ostream& out) {
  std::string label = MemoryNames(page.Memory).Label;
  out << label << " page " << page.Page << " (offset " << static_cast<uint64_t>(page.Page) * pageSize << "): data sum "
      << Format("0x%04X", PageDataSum(page.After.data(), static_cast<uint32_t>(page.After.size())))
      << (page.Before.empty() ? ", a page the file does not reach (0xFF but the fields)" : "") << "\n";
  for (size_t row = 0; row < page.After.size(); row += RowBytes) {
    const size_t count = std::min(RowBytes, page.After.size() - row);
    const std::string before = Hex(page.Before, row, count), after = Hex(page.After, row, count);
    if (before == after) continue;
    out << Format("  +%04u before %s\n", static_cast<unsigned>(row), before.empty() ? "(none)" : before.c_str());
    out << Format("  +%04u after  %s\n", static_cast<unsigned>(row), after.c_str());
  }
}

}  // namespace


void PrintFields(const std::string& templatePath, const TFirmwareImage& image, std::ostream& out) {
  if (templatePath.empty()) return;
  const provision::TTemplate t = line::ReadProvisionTemplate(templatePath, image);
  out << "Fields:\n";
  for (const TField& f : t.Fields) {
    const uint32_t pageSize = image[f.Memory].PageSize;
    const uint32_t first = f.Offset / pageSize, last = (f.Offset + f.Length - 1) / pageSize;
    const bool reached = static_cast<uint64_t>(f.Offset) + f.Length <= image[f.Memory].Data.Size();
    out << "  " << f.Name << ": " << MemoryNames(f.Memory).Label << " bytes " << f.Offset << " to "
        << f.Offset + f.Length - 1 << " (" << TypeName(f.Type) << "), page " << first
        << (last != first ? " to " + std::to_string(last) : std::string())
        << (reached ? "" : "; past the section's end: its pages are added, 0xFF but the fields") << "\n";
  }
}

namespace {

// The template applied to image, its values and patched pages shown; the
// pages it patched.
size_t ShowTemplate(const TRunPlan& plan, const TPreparedFile& prepared, TFirmwareImage& image, std::ostream& out) {
  if (!plan.Upgrade) throw EUsage("--provision writes into a firmware upgrade's pages, not a font upload's");
  const TTemplate t = line::ReadProvisionTemplate(plan.Provision, prepared.Image);
  std::vector<std::string> shown;
  const std::map<std::string, std::string> values = WouldBe(t, plan, shown);
  std::vector<TPatchedPage> pages;
  std::string reason;
  if (!ApplyTemplate(t, values, image, &pages, reason))
    throw EKelvoError("Cannot use the template " + plan.Provision, reason);
  std::string line;
  for (const std::string& value : shown) line += (line.empty() ? "" : ", ") + value;
  out << "Values: " << line << ".\n";
  for (const TPatchedPage& page : pages) PrintPage(page, image[page.Memory].PageSize, out);
  return pages.size();
}

}  // namespace

int DryRun(const TRunPlan& plan, const TPreparedFile& prepared, TCliContext& context) {
  for (const std::string& line : prepared.Lines) context.Out << line << "\n";
  if (prepared.Result != orCompleted) {
    context.Err << "kelvo: the file would be refused: " << (prepared.Fault.empty() ? prepared.Error : prepared.Fault)
                << "\n";
    return ResultKind(prepared.Result).Exit;
  }
  context.Out << "Dry run: no port is opened and nothing is reserved.\n";
  TFirmwareImage image = prepared.Image;
  const size_t patched = plan.Provision.empty() ? 0 : ShowTemplate(plan, prepared, image, context.Out);
  if (!plan.Upgrade) {
    context.Out << "Pages: flash " << prepared.Pages() << "; " << prepared.Pages() << " in all, 0 patched.\n";
    return esOk;
  }
  uint64_t all = 0;
  std::string counts;
  for (const TTargetMemory memory : TargetMemories) {
    const uint64_t n = PageCount(image[memory].Data.Size(), image[memory].PageSize);
    all += n;
    counts += (counts.empty() ? "" : ", ") + std::string(MemoryNames(memory).Label) + " " + std::to_string(n);
  }
  context.Out << "Pages: " << counts << "; " << all << " in all, " << patched << " patched.\n";
  return esOk;
}

}  // namespace kelvo::cli
