#include "cli/Commands.h"

#include <cctype>
#include <ostream>

#include "app/Operations.h"
#include "base/ByteBuffer.h"
#include "base/Errors.h"
#include "cli/Json.h"
#include "firmware/FirmwareImage.h"
#include "firmware/FirmwareWriter.h"
#include "fonts/FontSheet.h"
#include "serial/PortDiscovery.h"
#include "signing/Crypto.h"
#include "signing/TrustPolicy.h"

namespace kelvo::cli {

namespace {

std::vector<uint8_t> LoadSection(const TParsed& p, const TOptionSpec& option) {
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
bool InspectSignature(const TParsed& p, const std::string& path, const TByteBuffer& content, TCliContext& context) {
  const std::vector<std::string> keys = p.All(options::InspectTrust);
  TTrustPolicy trust;
  for (const std::string& key : keys) trust.AddKeyFile(key);
  if (!keys.empty()) {
    const TSignatureCheck check = trust.Check(path, content.Data(), content.Size());
    context.Out << "Signature: "
                << (check.Verdict == svTrusted ? "verified, key " + check.KeyId + ": " + check.TrustedComment
                                               : "refused: " + SignatureFault(check, path, ""))
                << "\n";
    return check.Verdict == svTrusted;
  }
  // No key to check it with: what the signature says it is, unverified.
  const TSignatureCheck check = trust.Check(path, content.Data(), content.Size());
  if (check.Verdict == svMissing)
    context.Out << "Signature: none\n";
  else if (check.Verdict == svDamaged)
    context.Out << "Signature: " << SignatureFileOf(path) << " is damaged\n";
  else
    context.Out << "Signature: by key " << check.KeyId << ", not checked (no --trust key given)\n";
  return true;
}

}  // namespace

int Inspect(const TParsed& p, TCliContext& context) {
  const std::string path = p.One("firmware file");
  TByteBuffer content;
  content.LoadFromFile(path);
  TFirmwareImage image;
  try {
    ReadFirmwareImage(content, image, [&](const std::string& line) { context.Out << line << "\n"; });
  } catch (const EStreamReadError& e) {
    context.Out << "Error: [" << e.what() << "].\n";
    return esDamagedFirmware;
  }
  context.Out << "Device ID: " << (image.HasHeader ? std::to_string(image.DeviceID) : "no header") << "\n";
  context.Out << "Page sizes:";
  for (const TTargetMemory memory : TargetMemories)
    context.Out << (memory == tmFlash ? " " : ", ") << MemoryNames(memory).Label << " " << image[memory].PageSize;
  context.Out << "\n";
  for (const TTargetMemory memory : TargetMemories) {
    const TFirmwareSection& s = image[memory];
    std::string name = MemoryNames(memory).Label;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    context.Out << name << ": "
                << (s.Present ? std::to_string(s.Data.Size()) + " bytes, " +
                                    std::to_string(PageCount(s.Data.Size(), s.PageSize)) + " pages of " +
                                    std::to_string(s.PageSize)
                              : std::string("none"))
                << "\n";
  }
  context.Out << "CRC-32: " << (image.CrcOk ? "verified" : "not verified") << "\n";
  context.Out << "SHA-256: " << crypto::Sha256Text(content.Data(), content.Size()) << "\n";
  PrintFields(p.Value(options::InspectProvision), image, context.Out);
  const bool trusted = InspectSignature(p, path, content, context);
  const std::string fault = FirmwareFault(image);
  // The verdict follows the signature too: a refused signature sends nothing either.
  context.Out << "Verdict: "
              << (!fault.empty() ? fault + ", an upgrade would send nothing"
                  : trusted      ? std::string("fit to send")
                                 : std::string("the signature is refused, an upgrade would send nothing"))
              << "\n";
  return !fault.empty() ? esDamagedFirmware : trusted ? esOk : esUntrusted;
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
