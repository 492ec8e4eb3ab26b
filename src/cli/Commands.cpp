#include "cli/Commands.h"

#include <cctype>
#include <ostream>

#include "app/Operations.h"
#include "base/ByteBuffer.h"
#include "base/Errors.h"
#include "line/Json.h"
#include "firmware/FirmwareImage.h"
#include "firmware/FirmwareWriter.h"
#include "fonts/FontSheet.h"
#include "serial/PortDiscovery.h"
#include "signing/Crypto.h"
#include "signing/TrustPolicy.h"

namespace kelvo::cli {

using line::JsonString;
using line::TJsonLine;

namespace {

std::vector<uint8_t> LoadSection(const TParsed& p, const TOption& option) {
  const std::string path = p.Value(option);
  if (path.empty()) return {};
  TByteBuffer data;
  data.LoadFromFile(path);
  if (data.Size() > 0xFFFFFFF8u) throw EUsage(std::string(option.Long) + " file is too large for a .fw section");
  return data.Contents();
}

// A section's length in the file (LoadSection keeps it within 32 bits).
uint32_t PaddedSize(const std::vector<uint8_t>& section) {
  return PaddedSectionLength(static_cast<uint32_t>(section.size()));
}

}  // namespace

namespace {

std::string PortJson(const TPortDetails& port) {
  TJsonLine line;
  line.Text("port", port.Name);
  for (const auto& [field, value] : port.Fields) line.Text(field.c_str(), value);
  return line.Str();
}

// The name, then (after a tab) field=value pairs, a value with spaces quoted.
std::string PortLine(const TPortDetails& port) {
  std::string details;
  for (const auto& [field, value] : port.Fields)
    details += (details.empty() ? "" : " ") + field + "=" +
               (value.find(' ') == std::string::npos ? value : "\"" + value + "\"");
  return details.empty() ? port.Name : port.Name + "\t" + details;
}

}  // namespace

// One port a line, its name first and then what the system tells of it
// (a tab between, for scripts that want the name alone); or JSON lines.
int Ports(const TParsed& p, TCliContext& context) {
  if (!p.Positional.empty()) throw EUsage("ports takes no arguments");
  std::vector<TPortDetails> ports;
  if (context.ListPortDetails)
    context.ListPortDetails(ports);
  else
    EnumerateSystemSerialPortDetails(ports);
  const bool json = p.Has(options::PortsJson);
  for (const TPortDetails& port : ports) context.Out << (json ? PortJson(port) : PortLine(port)) << "\n";
  return esOk;
}

namespace {

// The signature beside the file: checked against the --trust keys given, or
// only named when none are. False when keys were given and it did not verify.
bool InspectSignature(const TParsed& p, const std::string& path, const TByteBuffer& content, std::string& said) {
  const std::vector<std::string> keys = p.All(options::InspectTrust);
  TTrustPolicy trust;
  for (const std::string& key : keys) trust.AddKeyFile(key);
  const TSignatureCheck check = trust.Check(path, content.Data(), content.Size());
  if (!keys.empty()) {
    said = check.Verdict == svTrusted ? "verified, key " + check.KeyId + ": " + check.TrustedComment
                                      : "refused: " + SignatureFault(check, path, "");
    return check.Verdict == svTrusted;
  }
  // No key to check it with: what the signature says it is, unverified.
  if (check.Verdict == svMissing) said = "none";
  else if (check.Verdict == svDamaged) said = SignatureFileOf(path) + " is damaged";
  else said = "by key " + check.KeyId + ", not checked (no --trust key given)";
  return true;
}

// What inspect tells of a file, for its text and its JSON.
struct TInspection {
  std::vector<std::string> Lines;  // the reader's log
  TFirmwareImage Image;
  bool Read = false;  // the reader took the file
  std::string Sha256, Signature, Verdict;
  int Status = esOk;
};

std::string SectionText(const TFirmwareSection& s) {
  return s.Present ? std::to_string(s.Data.Size()) + " bytes, " + std::to_string(PageCount(s.Data.Size(), s.PageSize)) +
                         " pages of " + std::to_string(s.PageSize)
                   : std::string("none");
}

void PrintInspection(const TInspection& i, std::ostream& out) {
  out << "Device ID: " << (i.Image.HasHeader ? std::to_string(i.Image.DeviceID) : "no header") << "\n";
  out << "Page sizes:";
  for (const TTargetMemory memory : TargetMemories)
    out << (memory == tmFlash ? " " : ", ") << MemoryNames(memory).Label << " " << i.Image[memory].PageSize;
  out << "\n";
  for (const TTargetMemory memory : TargetMemories) {
    std::string name = MemoryNames(memory).Label;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    out << name << ": " << SectionText(i.Image[memory]) << "\n";
  }
  out << "CRC-32: " << (i.Image.CrcOk ? "verified" : "not verified") << "\n";
  out << "SHA-256: " << i.Sha256 << "\n";
}

// One JSON object: the reader's lines, the header, each section, the CRC,
// the SHA-256, the signature and the verdict, and the exit status.
std::string InspectionJson(const std::string& path, const TInspection& i) {
  std::string lines;
  for (const std::string& line : i.Lines) lines += (lines.empty() ? "" : ",") + JsonString(line);
  TJsonLine json;
  json.Text("file", path).Json("lines", "[" + lines + "]");
  if (i.Read) {
    TJsonLine sizes, sections;
    for (const TTargetMemory memory : TargetMemories) {
      const TFirmwareSection& s = i.Image[memory];
      sizes.Number(MemoryNames(memory).Key, s.PageSize);
      sections.Json(MemoryNames(memory).Key,
                    s.Present ? TJsonLine()
                                    .Number("bytes", s.Data.Size())
                                    .Number("pages", PageCount(s.Data.Size(), s.PageSize))
                                    .Number("page_size", s.PageSize)
                                    .Str()
                              : std::string("null"));
    }
    json.Json("device_id", i.Image.HasHeader ? std::to_string(i.Image.DeviceID) : std::string("null"))
        .Json("page_sizes", sizes.Str())
        .Json("sections", sections.Str())
        .Json("crc32_verified", i.Image.CrcOk ? "true" : "false");
  }
  json.Text("sha256", i.Sha256).Text("signature", i.Signature).Text("verdict", i.Verdict);
  return json.Signed("exit", i.Status).Str();
}

}  // namespace

int Inspect(const TParsed& p, TCliContext& context) {
  const std::string path = p.One("firmware file");
  TByteBuffer content;
  content.LoadFromFile(path);
  TInspection i;
  i.Sha256 = crypto::Sha256Text(content.Data(), content.Size());
  const bool json = p.Has(options::InspectJson);
  try {
    ReadFirmwareImage(content, i.Image, [&](const std::string& line) { i.Lines.push_back(line); });
    i.Read = true;
  } catch (const EStreamReadError& e) {
    i.Lines.push_back(std::string("Error: [") + e.what() + "].");
    i.Status = esDamagedFirmware;
    i.Verdict = "the file is damaged, an upgrade would send nothing";
  }
  if (i.Read) {
    const bool trusted = InspectSignature(p, path, content, i.Signature);
    const std::string fault = FirmwareFault(i.Image);
    // The verdict follows the signature too: a refused signature sends nothing either.
    i.Verdict = !fault.empty() ? fault + ", an upgrade would send nothing"
                : trusted      ? std::string("fit to send")
                               : std::string("the signature is refused, an upgrade would send nothing");
    i.Status = !fault.empty() ? esDamagedFirmware : trusted ? esOk : esUntrusted;
  }
  if (json) {
    context.Out << InspectionJson(path, i) << "\n";
    return i.Status;
  }
  for (const std::string& line : i.Lines) context.Out << line << "\n";
  if (!i.Read) return i.Status;
  PrintInspection(i, context.Out);
  PrintFields(p.Value(options::InspectProvision), i.Image, context.Out);
  context.Out << "Signature: " << i.Signature << "\n";
  context.Out << "Verdict: " << i.Verdict << "\n";
  return i.Status;
}

int Pack(const TParsed& p, TCliContext&) {
  if (!p.Positional.empty()) throw EUsage("unexpected argument " + p.Positional[0]);
  const std::string out = p.Require(options::PackOutput);
  TFwHeader header;
  header.DeviceID = static_cast<uint8_t>(p.Number(options::DeviceId, 0, 255));
  header.FlashPageSize = p.Number(options::FlashPageSize, 0, 0xFFFFFFFFu);
  header.EepromPageSize = p.Number(options::EepromPageSize, 0, 0xFFFFFFFFu);
  header.FlashRbfPageSize = p.Number(options::FlashRbfPageSize, 0, 0xFFFFFFFFu);
  const std::vector<uint8_t> flash = LoadSection(p, options::Flash), eeprom = LoadSection(p, options::Eeprom),
                             rbf = LoadSection(p, options::FlashRbf);
  // A file the device could not take is not written: the same verdict as an upgrade's.
  for (const std::string& fault : {SectionFault(MemoryNames(tmFlash).Label, header.FlashPageSize, PaddedSize(flash)),
                                   SectionFault(MemoryNames(tmEeprom).Label, header.EepromPageSize, PaddedSize(eeprom)),
                                   SectionFault(MemoryNames(tmFlashRbf).Label, header.FlashRbfPageSize, PaddedSize(rbf))})
    if (!fault.empty()) throw EUsage(fault + "; no device could take the file");
  TByteBuffer(WriteFirmwareFile(header, flash, eeprom, rbf)).SaveToFile(out);
  return esOk;
}

int FontTable(const TParsed& p, TCliContext&) {
  const std::string sheet = p.One("font sheet");
  TByteBuffer content, table;
  content.LoadFromFile(sheet);
  ConvertFontSheet(content, table);
  SaveFontTable(table, p.Value(options::TableOutput, FontTableFileName));
  return esOk;
}

}  // namespace kelvo::cli
