#pragma once
// The tool's two operations, written once: the window runs them from its
// buttons, the command line from its arguments. Each reports every step as a
// line through its host and ends with a result a script can act on.
#include <optional>
#include <string>

#include "base/ByteBuffer.h"
#include "firmware/FirmwareImage.h"
#include "protocol/BootLoader.h"
#include "protocol/PageTransfer.h"

namespace kelvo {

enum TOperationResult : uint8_t {
  orCompleted,        // did all it was asked
  orCancelled,        // the file choice was cancelled
  orFileError,        // a file could not be opened, read, converted or written
  orPortError,        // the port could not be opened or set up
  orNoAnswer,         // the boot loader did not answer the version request
  orIncompatible,     // the file is for another protocol version
  orTransferError,    // a page transfer failed
  orDamagedFirmware,  // the firmware file is damaged
  orStopped,          // a stop request ended the run
  orInternalError,    // an error of the tool itself (out of memory, say)
};

struct TOpenDialogParams {
  std::string Title;
  std::string Filter;      // "Firmware files *.fw|*.fw|All files|*.*"
  std::string DefaultExt;  // ".fw"
  std::string InitialDir;  // folder of the remembered file, or empty
  std::string FileName;    // the remembered file, or empty
};

// What an operation needs of whoever runs it: the port it talks through,
// and what the transfer engine borrows (log, progress, messages, stop request).
class TOperationHost : public TTransferObserver {
 public:
  virtual TCOMSocket& Port() = 0;
  // The chosen path, or nothing when the user cancels.
  virtual std::optional<std::string> ChooseFile(const TOpenDialogParams& params) = 0;
  // The port's name, read anew each time.
  virtual std::string PortText() = 0;
  virtual std::string SpeedText() = 0;
  // Busy from the first step to the last, on every path.
  virtual void SetBusy(bool busy) = 0;
  // The chosen file's contents; a host that runs one file on several ports
  // reads it once and hands each run its copy.
  virtual void LoadFile(const std::string& path, TByteBuffer& content) { content.LoadFromFile(path); }
  // "Send fonts" saves the table before it connects; a host that runs it on
  // several ports saves it once, before any of them.
  virtual void SaveTable(const TByteBuffer& table, const std::string& fileName);
  // The error that ended the run, with the system's reason where there was
  // one (the log has shown its message); for hosts that report more.
  virtual void ErrorRaised(const std::string& /*message*/, const std::string& /*reason*/) {}
};

// The line a run stopped by its stop request logs before its closing steps.
constexpr const char* StoppedLine = "Stopped by the user.";
constexpr uint32_t FontPageSize = 264;
constexpr int32_t FontFirstPage = 1582;
constexpr int32_t FontDefaultSpeed = 9600;

// What keeps a section from reaching the device ("the flash section has a
// page size of 0 (1 to 65536 expected)"), or "" when it can go: only a
// section that holds data needs pages.
std::string SectionFault(const char* name, uint32_t pageSize, uint64_t bytes);

// The verdict on a firmware file before any connection: "" when it may be
// sent, otherwise why not ("the file is damaged", or a section's fault).
std::string FirmwareFault(const TFirmwareImage& image);

// The folder part of a path ("" when it has none).
std::string FolderOf(const std::string& path);

// "Upgrade": choose a .fw file, read it, ask the boot loader's version at
// 9600 baud, reconnect at 115200, send the three sections and restart.
// fileName is the remembered firmware file, updated when the user confirms.
TOperationResult RunUpgrade(TOperationHost& host, std::string& fileName);

// "Send fonts": choose a font sheet, convert it, save the table as
// tableFileName and send it into flash at the speed of SpeedText().
TOperationResult RunFontUpload(TOperationHost& host, std::string& fileName,
                               const std::string& tableFileName = "fonts.hex");

}  // namespace kelvo
