#pragma once
// The tool's two operations, written once: the window runs them from its
// buttons, the command line from its arguments. Each reports every step as a
// line through its host and ends with a result a script can act on.
#include <functional>
#include <string>
#include <vector>

#include "base/ByteBuffer.h"
#include "firmware/FirmwareImage.h"
#include "protocol/BootLoader.h"
#include "protocol/PageTransfer.h"
#include "records/Record.h"
#include "signing/TrustPolicy.h"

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
  orUntrusted,        // under a trust policy, the file's signature was missing or refused
  orNoValues,         // the board's own values could not be had (a range run out); nothing was sent
};

// The kinds of result as every front end names them: the command's exit
// status, and the word of the JSON status and the records.
struct TResultKind {
  TOperationResult Result;
  int Exit;
  const char* Name;
};
const TResultKind& ResultKind(TOperationResult result);

// What sending needs of whoever runs it: the port it talks through, the
// port's name and the line speed, and what the transfer engine borrows (log,
// progress, messages, stop request). The window and the command both are one.
class TSendHost : public TTransferObserver {
 public:
  virtual TCOMSocket& Port() = 0;
  // The port's name, read anew each time it is opened.
  virtual std::string PortName() const = 0;
  // The font upload's line speed (the upgrade's speeds are the protocol's).
  virtual uint32_t Speed() const = 0;
  // The port could not be opened or set up, and why (with what a user can do
  // about it); after the log's "Error opening port.". The window logs it, the
  // command says it on standard error instead.
  virtual void PortRefused(const std::string& /*why*/) {}
};

using TLogLine = std::function<void(const std::string& line)>;

// What a run reads and judges before it connects: done once, and then sent
// to as many ports as asked, so that what is recorded is what was sent.
struct TPreparedFile {
  TOperationResult Result = orCompleted;  // orCompleted: fit to send; otherwise the run ends with it
  std::vector<std::string> Lines;         // what the preparation logged, in order
  bool FileRead = false;                  // the file could be read whole
  uint32_t FileCrc32 = 0;                 // of the whole file as read
  TFirmwareImage Image;                   // an upgrade's header and sections
  TByteBuffer Table;                      // a font upload's glyph table
  std::string Error, Reason;              // the error that ended it: its message and the system's words
  std::string Fault;                      // why the firmware verdict (or the signature check) refused the file
  std::string Sha256;                     // of the whole file as read, in hexadecimal
  std::string SignedBy, TrustedComment;   // the key id and comment of a verified signature
  // The pages and bytes it sends, all sections together.
  uint64_t Pages() const;
  uint64_t Bytes() const;
};

// What a run came to, with the facts a report needs beside the log.
struct TRunOutcome {
  TOperationResult Result = orCompleted;
  int Version = -1;               // the boot loader's protocol version, once read
  TTargetMemory Memory = tmFlash; // the transfer that ended the run, or the last one
  TTransferOutcome Transfer;      // its outcome; the handshake's when that ended the run
  std::string Error, Reason;      // an error raised while sending
  // Where the port went away outside the handshake and the transfers ("at
  // the speed switch", "before the restart"), or nullptr.
  const char* GoneWhere = nullptr;
};

// A run's record as far as the file and the outcome tell it: its id, end
// time, operation, file, CRC-32, SHA-256, signer, protocol version, result
// and exit status. The front end adds where and who.
TRecord RunRecord(const char* operation, const std::string& file, const TPreparedFile& prepared,
                  const TRunOutcome& outcome);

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


// "Upgrade", the steps before the connection: the file read, under a trust
// policy (trust given, and existing) its signature checked, then the firmware
// reader's lines and the verdict. Logs each line through log as well.
TPreparedFile PrepareUpgrade(const std::string& path, const TLogLine& log, const TTrustPolicy* trust = nullptr);
// From "Connecting...." on: the version handshake at 9600 baud, the switch to
// 115200, the three sections and the restart.
TRunOutcome SendUpgrade(TSendHost& host, const TPreparedFile& file);

// "Send fonts", the steps before the connection: the sheet read, its
// signature checked under a trust policy, converted and saved as tableFileName.
TPreparedFile PrepareFontUpload(const std::string& path, const std::string& tableFileName, const TLogLine& log,
                                const TTrustPolicy* trust = nullptr);
// From "Connecting...." on, at the host's speed.
TRunOutcome SendFontUpload(TSendHost& host, const TPreparedFile& file);

}  // namespace kelvo
