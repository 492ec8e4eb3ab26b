#include "app/Operations.h"

#include <exception>
#include <tuple>

#include "base/ByteBuffer.h"
#include "base/Errors.h"
#include "base/Text.h"
#include "firmware/FirmwareImage.h"
#include "fonts/FontSheet.h"
#include "protocol/LineQuiet.h"
#include "serial/TextToInt.h"

namespace kelvo {

namespace {

// Busy from the first step to the last, whatever path the run takes.
class TBusyScope {
 public:
  explicit TBusyScope(TOperationHost& host) : Host(host) { Host.SetBusy(true); }
  ~TBusyScope() { Host.SetBusy(false); }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  TOperationHost& Host;
};

// The closing steps: the port closed, and the line that ends every run that
// got this far.
void Disconnect(TOperationHost& host) {
  host.Port().Close();
  host.Log("Port disconnected.");
}

// How far a run got: the transfer under way (or the last one), or the
// restart about to go.
struct TProgress {
  bool Started = false;  // a transfer has begun
  TTargetMemory Target = tmFlash;
  TTransferOutcome Transfer;
  bool AtRestart = false;
  void Reached(TTargetMemory target, const TTransferOutcome& outcome) {
    Started = true;
    Target = target;
    Transfer = outcome;
  }
};

// A run ended by its stop request: where it stopped, its own line, then the
// closing steps.
TOperationResult Stopped(TOperationHost& host, const TProgress& progress = {}) {
  if (progress.AtRestart)
    host.Log("   Stopped before the restart; the device was not restarted.");
  else if (!progress.Started)
    host.Log("   Stopped before the first page; the device was not restarted.");
  else
    host.Log(Format("   Stopped at %s page %u of %u; the device was not restarted.",
                    MemoryNames(progress.Target).Label,
                    progress.Transfer.Page < progress.Transfer.Pages ? progress.Transfer.Page + 1 : progress.Transfer.Pages,
                    progress.Transfer.Pages));
  host.Log(StoppedLine);
  Disconnect(host);
  return orStopped;
}

// The one error guard of an operation: the error's message in the log, and a
// port left open by the error closed again so that the next run finds it free.
// The kind of failure comes from the error's type.
TOperationResult Guard(TOperationHost& host, const std::exception_ptr& error) {
  std::string message, reason;
  TOperationResult kind = orInternalError;
  try {
    std::rethrow_exception(error);
  } catch (const EKelvoError& e) {
    message = e.what();
    reason = e.Reason();
    // A file that cannot be opened, read, converted or written, or a damaged firmware file.
    kind = dynamic_cast<const EFirmwareReadError*>(&e) ? orDamagedFirmware : orFileError;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  host.Log(Format("Error: [%s].", message.c_str()));
  host.ErrorRaised(message, reason);
  if (host.Port().IsOpen()) Disconnect(host);
  return kind;
}

void LogConnected(TOperationHost& host, const std::string& port) {
  host.Log("Connected.");
  host.Log(Format("Port: %s", port.c_str()));
  host.Log(Format("Baudrate: %i", static_cast<int>(host.Port().CurrentBaudRate())));
}

bool Connect(TOperationHost& host, uint32_t baud) {
  const std::string port = host.PortText();
  if (!host.Port().Connect(port, baud)) return false;
  LogConnected(host, port);
  return true;
}

// The port set to another speed, held throughout (a program waiting for the
// port, such as a modem manager probing new serial devices, cannot take it
// in between); the log reads as a new connection.
bool SwitchSpeed(TOperationHost& host, uint32_t baud) {
  if (!host.Port().ChangeBaudRate(baud)) return false;
  LogConnected(host, host.PortText());
  return true;
}

std::optional<std::string> Choose(TOperationHost& host, std::string& fileName, const char* title, const char* filter,
                                  const char* ext) {
  const std::optional<std::string> chosen = host.ChooseFile({title, filter, ext, FolderOf(fileName), fileName});
  if (chosen) fileName = *chosen;
  return chosen;
}

// One section of the upgrade: "<name> sending...", the transfer, and its
// closing line ("... error." or, for all but flash_rbf, "... completed ...").
// A stopped transfer leaves the closing line to the stop.
TTransferResult SendSection(TOperationHost& host, TTargetMemory target, uint32_t pageSize, TByteBuffer& data,
                            TDevicePace& pace, TProgress& progress) {
  const char* name = MemoryNames(target).Section;
  host.Log(Format("%s sending...", name));
  const TTransferOutcome outcome = SendPages(host.Port(), host, target, pageSize, 0, data, &pace);
  progress.Reached(target, outcome);
  if (outcome.Result == trFailed) host.Log(Format("%s sending error.", name));
  if (outcome.Result == trCompleted && target != tmFlashRbf)
    host.Log(Format("%s sending is completed successfully...", name));
  return outcome.Result;
}

// A flash or EEPROM transfer that did not complete ends the upgrade.
TOperationResult SectionEnded(TOperationHost& host, TTransferResult result, const TProgress& progress) {
  if (result == trStopped) return Stopped(host, progress);
  Disconnect(host);
  return orTransferError;
}

// Steps of the upgrade after the file is chosen; raised errors go to the guard.
TOperationResult Upgrade(TOperationHost& host, const std::string& fileName) {
  TCOMSocket& port = host.Port();
  TByteBuffer content;
  TFirmwareImage image;
  host.Log("Reading file...");
  host.LoadFile(fileName, content);
  host.Log(Format("The file size was read: %i bytes.", static_cast<int>(content.Size())));
  ReadFirmwareImage(content, image, [&](const std::string& line) { host.Log(line); });
  const std::string fault = FirmwareFault(image);
  if (!fault.empty()) {
    host.Log("Firmware error: " + fault + ", nothing was sent.");
    return orDamagedFirmware;
  }

  if (StopRequested(host.StopRequest())) return Stopped(host);
  host.Log("Connecting....");
  if (!Connect(host, BlcHandshakeBaudRate)) {
    host.Log("Error opening port.");
    Disconnect(host);
    return orPortError;
  }
  host.Log("Reading protocol version...");
  uint8_t version = 0;
  const TTransferOutcome handshake = ReadProtocolVersion(port, host, version);
  if (handshake.Result == trStopped) return Stopped(host);
  if (handshake.Result != trCompleted) {
    host.Log("The protocol version has not been read..");
    Disconnect(host);
    return orNoAnswer;
  }
  host.Log(Format("Protokol version: %i.", version));

  if (StopRequested(host.StopRequest())) return Stopped(host);
  host.Log("Switching to 115200...");
  if (!SwitchSpeed(host, BlcTransferBaudRate)) {
    host.Log("Error opening port.");
    Disconnect(host);
    return orPortError;
  }
  if (image.DeviceID != version) {
    host.Log("Incompatible version of the protocol..");
    Disconnect(host);
    return orIncompatible;
  }

  TDevicePace pace;
  TProgress progress;
  const TTransferResult flash = SendSection(host, tmFlash, image.FlashPageSize, image.FlashData, pace, progress);
  if (flash != trCompleted) return SectionEnded(host, flash, progress);
  const TTransferResult eeprom = SendSection(host, tmEeprom, image.EepromPageSize, image.EepromData, pace, progress);
  if (eeprom != trCompleted) return SectionEnded(host, eeprom, progress);
  // A failed flash_rbf transfer still ends with the restart, and a good one has no line of its own.
  const TTransferResult rbf =
      SendSection(host, tmFlashRbf, image.FlashRbfPageSize, image.FlashRbfData, pace, progress);
  if (rbf == trStopped) return Stopped(host, progress);

  host.Log("Device restart ...");
  progress.AtRestart = true;
  if (SendRestart(port, host) == trStopped) return Stopped(host, progress);
  host.Log("Upgrade completed.");
  Disconnect(host);
  return rbf == trCompleted ? orCompleted : orTransferError;
}

TOperationResult FontUpload(TOperationHost& host, const std::string& fileName, const std::string& tableFileName) {
  TByteBuffer content;
  TByteBuffer table;
  host.Log("Reading a file...");
  host.LoadFile(fileName, content);
  host.Log(Format("The file size was read: %i bytes.", static_cast<int>(content.Size())));
  ConvertFontSheet(content, table);
  host.SaveTable(table, tableFileName);

  if (StopRequested(host.StopRequest())) return Stopped(host);
  host.Log("Connecting....");
  if (!Connect(host, static_cast<uint32_t>(TextToIntDef(host.SpeedText(), FontDefaultSpeed)))) {
    // A failure has its line, as in the upgrade: without it the run looked like a success.
    host.Log("Error opening port.");
    Disconnect(host);
    return orPortError;
  }
  host.Log("Fonts sending...");
  // No version request opens this exchange: the line is let go quiet first,
  // so that a device still answering an earlier run is not taken for this one.
  TLineBytes before;
  if (Settle(host.Port(), host, host.StopRequest(), BlcListenMs, before) == stStopped) return Stopped(host);
  const TTransferOutcome sent = SendPages(host.Port(), host, tmFlash, FontPageSize, FontFirstPage, table);
  TProgress progress;
  progress.Reached(tmFlash, sent);
  if (sent.Result == trStopped) return Stopped(host, progress);
  host.Log(sent.Result == trCompleted ? "Fonts sending is completed successfully." : "Fonts sending error.");
  Disconnect(host);
  return sent.Result == trCompleted ? orCompleted : orTransferError;
}

}  // namespace

void TOperationHost::SaveTable(const TByteBuffer& table, const std::string& fileName) { SaveFontTable(table, fileName); }

std::string SectionFault(const char* name, uint32_t pageSize, uint64_t bytes) {
  switch (CheckPageGeometry(pageSize, bytes, 0)) {
    case pgFits: return std::string();
    case pgBadPageSize: return Format("the %s section has a page size of %u (1 to 65536 expected)", name, pageSize);
    case pgPastPageNumbers:
      return Format("the %s section needs %llu pages, past page number 65535", name,
                    static_cast<unsigned long long>(PageCount(bytes, pageSize)));
  }
  return std::string();
}

std::string FirmwareFault(const TFirmwareImage& image) {
  // A file without a header or a verified CRC-32 must never reach the device.
  if (!image.HasHeader || !image.CrcOk) return "the file is damaged";
  // Nor one whose pages the device cannot take: found here, before the port
  // is opened, rather than after the flash has been written.
  for (const auto& [name, pageSize, data] :
       {std::tuple{"flash", image.FlashPageSize, &image.FlashData}, std::tuple{"EEPROM", image.EepromPageSize, &image.EepromData},
        std::tuple{"flash_rbf", image.FlashRbfPageSize, &image.FlashRbfData}}) {
    const std::string fault = SectionFault(name, pageSize, data->Size());
    if (!fault.empty()) return fault;
  }
  return std::string();
}

std::string FolderOf(const std::string& path) {
#if defined(_WIN32)
  const size_t cut = path.find_last_of("\\/:");
#else
  const size_t cut = path.find_last_of('/');
#endif
  if (cut == std::string::npos) return std::string();
  if (path[cut] == ':') return path.substr(0, cut + 1);  // "C:name" lies in "C:"
  return path.substr(0, cut == 0 ? 1 : cut);
}

TOperationResult RunUpgrade(TOperationHost& host, std::string& fileName) {
  TBusyScope busy(host);
  const std::optional<std::string> chosen =
      Choose(host, fileName, "Open firmware", "Firmware files *.fw|*.fw|All files|*.*", ".fw");
  if (!chosen) return orCancelled;
  try {
    return Upgrade(host, *chosen);
  } catch (...) {
    return Guard(host, std::current_exception());
  }
}

TOperationResult RunFontUpload(TOperationHost& host, std::string& fileName, const std::string& tableFileName) {
  TBusyScope busy(host);
  const std::optional<std::string> chosen =
      Choose(host, fileName, "Open font", "Font files *.bmp|*.bmp|All files|*.*", ".bmp");
  if (!chosen) return orCancelled;
  try {
    return FontUpload(host, *chosen, tableFileName);
  } catch (...) {
    return Guard(host, std::current_exception());
  }
}

}  // namespace kelvo
