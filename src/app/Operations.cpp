#include "app/Operations.h"

#include <exception>

#include "base/ByteBuffer.h"
#include "base/Errors.h"
#include "base/FileAccess.h"
#include "base/Text.h"
#include "firmware/Crc32.h"
#include "firmware/FirmwareImage.h"
#include "fonts/FontSheet.h"
#include "protocol/LineQuiet.h"
#include "serial/PortName.h"
#include "signing/Crypto.h"

namespace kelvo {

namespace {

// An error as the guard of an operation sees it: its message (the log's
// text), the system's reason, and the kind of failure its type tells.
struct TRaised {
  std::string Message, Reason;
  TOperationResult Kind = orInternalError;
};

TRaised Raised(const std::exception_ptr& error) {
  TRaised raised;
  try {
    std::rethrow_exception(error);
  } catch (const EKelvoError& e) {
    raised.Message = e.what();
    raised.Reason = e.Reason();
    // A file that cannot be opened, read, converted or written, or a damaged firmware file.
    raised.Kind = dynamic_cast<const EFirmwareReadError*>(&e) ? orDamagedFirmware : orFileError;
  } catch (const std::exception& e) {
    raised.Message = e.what();
  } catch (...) {
  }
  return raised;
}

// The preparation's log: each line kept, and passed on.
class TPreparation {
 public:
  TPreparation(TPreparedFile& file, const TLogLine& log) : File(file), Out(log) {}
  void Log(const std::string& line) {
    File.Lines.push_back(line);
    if (Out) Out(line);
  }
  // The one error guard of a preparation: the error's message in the log.
  void Failed(const std::exception_ptr& error) {
    const TRaised raised = Raised(error);
    Log(Format("Error: [%s].", raised.Message.c_str()));
    File.Result = raised.Kind;
    File.Error = raised.Message;
    File.Reason = raised.Reason;
  }
  // "Reading file..." (or the font upload's "Reading a file..."), the file
  // read whole, and its size.
  void Read(const std::string& path, const char* first, TByteBuffer& content) {
    Log(first);
    content.LoadFromFile(path);
    Log(Format("The file size was read: %i bytes.", static_cast<int>(content.Size())));
    File.FileRead = true;
    File.FileCrc32 = Crc32Update(content.Data(), static_cast<uint32_t>(content.Size()), 0);
    File.Sha256 = crypto::Sha256Text(content.Data(), content.Size());
  }
  // Under a trust policy, the file's signature: a line saying who signed it,
  // or why it is refused. False when it is.
  bool Signed(const std::string& path, const TByteBuffer& content, const TTrustPolicy* trust) {
    if (!trust || !trust->Exists()) return true;
    const TSignatureCheck check = trust->Check(path, content.Data(), content.Size());
    if (check.Verdict == svTrusted) {
      File.SignedBy = check.KeyId;
      File.TrustedComment = check.TrustedComment;
      Log("Signed by key " + check.KeyId + ": " + check.TrustedComment);
      return true;
    }
    File.Fault = SignatureFault(check, path.substr(BesideFile(path, "").size()), trust->Problem());
    Log("Signature error: " + File.Fault + ", nothing was sent.");
    File.Result = orUntrusted;
    return false;
  }

 private:
  TPreparedFile& File;
  const TLogLine& Out;
};

// A transfer or handshake that ended for the port's sake: a line that echoes
// what is sent, a port the system says went away.
bool PortsFault(const TTransferOutcome& transfer) { return transfer.Reason == rnEcho || transfer.Reason == rnGone; }

// The closing steps: the port closed, and the line that ends every run that
// got this far.
void Disconnect(TSendHost& host) {
  host.Port().Close();
  host.Log("Port disconnected.");
}

// A run ended by its stop request: where it stopped (the transfer the
// outcome holds, or none yet, or the restart about to go), its own line, then
// the closing steps.
TOperationResult Stopped(TSendHost& host, const TRunOutcome& outcome, bool atRestart = false) {
  const TTransferOutcome& t = outcome.Transfer;
  if (atRestart)
    host.Log("   Stopped before the restart; the device was not restarted.");
  else if (t.Pages == 0)  // the handshake's, or no transfer yet
    host.Log("   Stopped before the first page; the device was not restarted.");
  else
    host.Log(Format("   Stopped at %s page %u of %u; the device was not restarted.", MemoryNames(outcome.Memory).Label,
                    t.Page < t.Pages ? t.Page + 1 : t.Pages, t.Pages));
  host.Log(StoppedLine);
  Disconnect(host);
  return orStopped;
}

// A flash or EEPROM transfer that did not complete ends the upgrade.
TOperationResult SectionEnded(TSendHost& host, TTransferResult result, const TRunOutcome& outcome) {
  if (result == trStopped) return Stopped(host, outcome);
  Disconnect(host);
  return PortsFault(outcome.Transfer) ? orPortError : orTransferError;
}

// The one error guard of the sending: the error's message in the log, and a
// port left open by the error closed again so that the next run finds it free.
void Guard(TSendHost& host, const std::exception_ptr& error, TRunOutcome& outcome) {
  const TRaised raised = Raised(error);
  host.Log(Format("Error: [%s].", raised.Message.c_str()));
  if (host.Port().IsOpen()) Disconnect(host);
  outcome.Result = raised.Kind;
  outcome.Error = raised.Message;
  outcome.Reason = raised.Reason;
}

// While the port opens or is set: its own waits (a network port's connect,
// negotiation and settings) see the run's stop request and let the host's
// messages run in every slice, as the reply waits do; only so long, since
// the host lends itself for these calls alone.
class TOpeningWaits {
 public:
  explicit TOpeningWaits(TSendHost& host) : Port(host.Port()), Stop(host.StopRequest()) {
    Port.WatchStop(Stop, [&host] { host.ProcessMessages(); });
  }
  ~TOpeningWaits() { Port.WatchStop(Stop); }
  TOpeningWaits(const TOpeningWaits&) = delete;
  TOpeningWaits& operator=(const TOpeningWaits&) = delete;

 private:
  TCOMSocket& Port;
  const TStopRequest* Stop;
};

void LogConnected(TSendHost& host, const std::string& port) {
  host.Log("Connected.");
  host.Log(Format("Port: %s", port.c_str()));
  host.Log(Format("Baudrate: %i", static_cast<int>(host.Port().CurrentBaudRate())));
  if (SpeedSetByServer(port)) host.Log("The line runs at the speed its server sets.");
}

// "Connecting....", and the port opened at baud; a failure has its line and
// the closing steps, a stop request (which a network port's connect and
// settings look at) the stop's.
bool Connect(TSendHost& host, uint32_t baud, TRunOutcome& outcome) {
  host.Log("Connecting....");
  const std::string port = host.PortName();
  bool connected;
  {
    const TOpeningWaits waits(host);
    connected = host.Port().Connect(port, baud);
  }
  if (connected) {
    LogConnected(host, port);
    return true;
  }
  if (StopRequested(host.StopRequest())) {
    outcome.Result = Stopped(host, outcome);
    return false;
  }
  host.Log("Error opening port.");
  host.PortRefused(PortDiagnostic(port, host.Port().LastError(), host.Port().Naming()));
  Disconnect(host);
  return false;
}

// The port went away between the exchanges (where says when): its line,
// the fact for the report, and the closing steps.
void WentAway(TSendHost& host, TRunOutcome& outcome, const char* where) {
  host.Log(Format("   The port went away %s.", where));
  outcome.Transfer.Result = trFailed;
  outcome.Transfer.Reason = rnGone;
  outcome.GoneWhere = where;
  Disconnect(host);
}

// The port set to another speed, held throughout (a program waiting for the
// port, such as a modem manager probing new serial devices, cannot take it
// in between); the log reads as a new connection.
bool SwitchSpeed(TSendHost& host, uint32_t baud, TRunOutcome& outcome) {
  bool switched;
  {
    const TOpeningWaits waits(host);
    switched = host.Port().ChangeBaudRate(baud);
  }
  if (switched) {
    LogConnected(host, host.PortName());
    return true;
  }
  if (StopRequested(host.StopRequest())) {
    outcome.Result = Stopped(host, outcome);
    return false;
  }
  host.Log("Error opening port.");
  if (host.Port().Gone()) {
    WentAway(host, outcome, "at the speed switch");
    return false;
  }
  host.PortRefused(PortDiagnostic(host.PortName(), host.Port().LastError(), host.Port().Naming()));
  Disconnect(host);
  return false;
}

// One section of the upgrade: "<name> sending...", the transfer, and its
// closing line ("... error." or, for all but flash_rbf, "... completed ...").
// A stopped transfer leaves the closing line to the stop.
TTransferResult SendSection(TSendHost& host, TTargetMemory target, uint32_t pageSize, const TByteBuffer& section,
                            TDevicePace& pace, TRunOutcome& outcome) {
  const char* name = MemoryNames(target).Section;
  host.Log(Format("%s sending...", name));
  TByteBuffer data(section);  // the engine fills the last page with zeros
  const TTransferOutcome sent = SendPages(host.Port(), host, target, pageSize, 0, data, &pace);
  outcome.Memory = target;
  outcome.Transfer = sent;
  if (sent.Result == trFailed) host.Log(Format("%s sending error.", name));
  if (sent.Result == trCompleted && target != tmFlashRbf)
    host.Log(Format("%s sending is completed successfully...", name));
  return sent.Result;
}

// The version handshake: the version in outcome, or the run ended.
bool Handshake(TSendHost& host, TRunOutcome& outcome) {
  host.Log("Reading protocol version...");
  uint8_t version = 0;
  outcome.Transfer = ReadProtocolVersion(host.Port(), host, version);
  if (outcome.Transfer.Result == trStopped) {
    outcome.Result = Stopped(host, outcome);
    return false;
  }
  if (outcome.Transfer.Result != trCompleted) {
    host.Log("The protocol version has not been read..");
    Disconnect(host);
    // An echoing line, or one that went away, is the port's failure.
    outcome.Result = PortsFault(outcome.Transfer) ? orPortError : orNoAnswer;
    return false;
  }
  outcome.Version = version;
  host.Log(Format("Protokol version: %i.", version));
  return true;
}

// The three sections and the restart, on the port at 115200.
TOperationResult SendSections(TSendHost& host, const TFirmwareImage& image, TRunOutcome& outcome) {
  TDevicePace pace;
  TTransferResult rbf = trCompleted;
  for (const TTargetMemory memory : TargetMemories) {
    // Another section with pages still to come judges this one's end.
    pace.MoreFollows = false;
    for (TTargetMemory later = memory; later != tmFlashRbf;) {
      later = static_cast<TTargetMemory>(later + 1);
      if (image[later].Data.Size() > 0) pace.MoreFollows = true;
    }
    const TTransferResult sent = SendSection(host, memory, image[memory].PageSize, image[memory].Data, pace, outcome);
    // A failed flash_rbf transfer still ends with the restart, and a good one has no line of its own.
    if (memory == tmFlashRbf && sent != trStopped && !PortsFault(outcome.Transfer)) rbf = sent;
    else if (sent != trCompleted) return SectionEnded(host, sent, outcome);
  }
  host.Log("Device restart ...");
  const TTransferResult restart = SendRestart(host.Port(), host);
  if (restart == trStopped) return Stopped(host, outcome, true);
  if (restart == trFailed) {
    // Every page is in, but the device never heard the restart.
    WentAway(host, outcome, "before the restart");
    return orPortError;
  }
  host.Log("Upgrade completed.");
  Disconnect(host);
  return rbf == trCompleted ? orCompleted : orTransferError;
}

// The upgrade from "Connecting...." on; raised errors go to the guard.
void Upgrade(TSendHost& host, const TFirmwareImage& image, TRunOutcome& outcome) {
  if (StopRequested(host.StopRequest())) {
    outcome.Result = Stopped(host, outcome);
    return;
  }
  outcome.Result = orPortError;
  if (SpeedSetByServer(host.PortName())) {
    // Nothing is sent: the version request would go at the server's speed,
    // and the pages could not follow at 115200.
    host.Log("Connecting....");
    host.Log("Error opening port.");
    host.PortRefused("the upgrade needs rfc2217://" + host.PortName().substr(6) + ": tcp:// cannot set the speed");
    host.Log("Port disconnected.");
    return;
  }
  if (!Connect(host, BlcHandshakeBaudRate, outcome) || !Handshake(host, outcome)) return;
  if (StopRequested(host.StopRequest())) {
    outcome.Result = Stopped(host, outcome);
    return;
  }
  host.Log("Switching to 115200...");
  outcome.Result = orPortError;
  if (!SwitchSpeed(host, BlcTransferBaudRate, outcome)) return;
  if (image.DeviceID != outcome.Version) {
    host.Log("Incompatible version of the protocol..");
    Disconnect(host);
    outcome.Result = orIncompatible;
    return;
  }
  outcome.Result = SendSections(host, image, outcome);
}

void FontUpload(TSendHost& host, const TByteBuffer& prepared, TRunOutcome& outcome) {
  if (StopRequested(host.StopRequest())) {
    outcome.Result = Stopped(host, outcome);
    return;
  }
  outcome.Result = orPortError;
  // A failure has its line, as in the upgrade: without it the run looked like a success.
  if (!Connect(host, host.Speed(), outcome)) return;
  host.Log("Fonts sending...");
  // No version request opens this exchange: the line is let go quiet first,
  // so that a device still answering an earlier run is not taken for this one.
  TLineBytes before;
  if (Settle(host.Port(), host, host.StopRequest(), BlcListenMs, before) == stStopped) {
    outcome.Result = Stopped(host, outcome);
    return;
  }
  TByteBuffer table(prepared);
  const TTransferOutcome sent = SendPages(host.Port(), host, tmFlash, FontPageSize, FontFirstPage, table);
  outcome.Memory = tmFlash;
  outcome.Transfer = sent;
  if (sent.Result == trStopped) {
    outcome.Result = Stopped(host, outcome);
    return;
  }
  host.Log(sent.Result == trCompleted ? "Fonts sending is completed successfully." : "Fonts sending error.");
  Disconnect(host);
  outcome.Result = sent.Result == trCompleted ? orCompleted : PortsFault(sent) ? orPortError : orTransferError;
}

// A prepared file that is not fit to send ends the run with its result.
TRunOutcome NotSent(const TPreparedFile& file) {
  TRunOutcome outcome;
  outcome.Result = file.Result;
  outcome.Error = file.Error;
  outcome.Reason = file.Reason;
  return outcome;
}

}  // namespace

namespace {
// The pages of each memory it sends, with their size: the glyph table's, or
// the firmware's sections that fit.
std::vector<std::pair<uint64_t, uint32_t>> PagesOf(const TPreparedFile& file) {
  if (file.Table.Size() > 0) return {{PageCount(file.Table.Size(), FontPageSize), FontPageSize}};
  std::vector<std::pair<uint64_t, uint32_t>> pages;
  for (const TFirmwareSection& s : file.Image.Sections)
    if (CheckPageGeometry(s.PageSize, s.Data.Size(), 0) == pgFits)
      pages.emplace_back(PageCount(s.Data.Size(), s.PageSize), s.PageSize);
  return pages;
}
}  // namespace

const TResultKind& ResultKind(TOperationResult result) {
  // The exit statuses the command documents: 0 done, 1 internal, 3 file, 4
  // port, 5 no answer, 6 incompatible, 7 transfer, 8 damaged, 9 stopped, 11 untrusted.
  static const TResultKind Kinds[] = {
      {orCompleted, 0, "completed"},
      {orCancelled, 1, "cancelled"},
      {orFileError, 3, "file error"},
      {orPortError, 4, "port error"},
      {orNoAnswer, 5, "no boot loader answer"},
      {orIncompatible, 6, "incompatible version"},
      {orTransferError, 7, "transfer failed"},
      {orDamagedFirmware, 8, "damaged firmware"},
      {orStopped, 9, "stopped"},
      {orInternalError, 1, "internal error"},
      {orUntrusted, 11, "untrusted file"},
      {orNoValues, 12, "no board values"},
  };
  for (const TResultKind& kind : Kinds)
    if (kind.Result == result) return kind;
  return Kinds[9];  // internal error
}

TRecord RunRecord(const char* operation, const std::string& file, const TPreparedFile& prepared,
                  const TRunOutcome& outcome) {
  TRecord record;
  record.Id = NewRecordId();
  record.Time = UtcNowText();
  record.Operation = operation;
  record.File = file;
  record.FileCrc32 = prepared.FileRead ? Format("%.8X", prepared.FileCrc32) : std::string();
  record.ProtocolVersion = outcome.Version >= 0 ? std::to_string(outcome.Version) : std::string();
  record.Result = ResultKind(outcome.Result).Name;
  record.Exit = ResultKind(outcome.Result).Exit;
  record.FileSha256 = prepared.Sha256;
  record.SignedBy = prepared.SignedBy;
  return record;
}

uint64_t TPreparedFile::Pages() const {
  uint64_t pages = 0;
  for (const auto& [count, size] : PagesOf(*this)) pages += count;
  return pages;
}

uint64_t TPreparedFile::Bytes() const {
  uint64_t bytes = 0;
  for (const auto& [count, size] : PagesOf(*this)) bytes += count * size;
  return bytes;
}

TPreparedFile PrepareUpgrade(const std::string& path, const TLogLine& log, const TTrustPolicy* trust) {
  TPreparedFile file;
  TPreparation preparation(file, log);
  try {
    TByteBuffer content;
    preparation.Read(path, "Reading file...", content);
    // A file no trusted key signed is not even parsed.
    if (!preparation.Signed(path, content, trust)) return file;
    ReadFirmwareImage(content, file.Image, [&](const std::string& line) { preparation.Log(line); });
    file.Fault = FirmwareFault(file.Image);
    if (!file.Fault.empty()) {
      preparation.Log("Firmware error: " + file.Fault + ", nothing was sent.");
      file.Result = orDamagedFirmware;
    }
  } catch (...) {
    preparation.Failed(std::current_exception());
  }
  return file;
}

TPreparedFile PrepareFontUpload(const std::string& path, const std::string& tableFileName, const TLogLine& log,
                                const TTrustPolicy* trust) {
  TPreparedFile file;
  TPreparation preparation(file, log);
  try {
    TByteBuffer content;
    preparation.Read(path, "Reading a file...", content);
    // Nothing of a sheet that is not trusted is converted or saved.
    if (!preparation.Signed(path, content, trust)) return file;
    ConvertFontSheet(content, file.Table);
    try {
      SaveFontTable(file.Table, tableFileName);
    } catch (const EFCreateError& e) {
      // The log names the table by its name alone, whatever folder it goes to.
      throw EFCreateError(tableFileName.substr(BesideFile(tableFileName, "").size()), e.Reason());
    }
  } catch (...) {
    preparation.Failed(std::current_exception());
  }
  return file;
}

namespace {
// The sending of a prepared file under the one error guard; a file that is
// not fit to send ends the run with the preparation's result.
template <class TSend>
TRunOutcome Guarded(TSendHost& host, const TPreparedFile& file, TSend send) {
  if (file.Result != orCompleted) return NotSent(file);
  TRunOutcome outcome;
  try {
    send(outcome);
  } catch (...) {
    Guard(host, std::current_exception(), outcome);
  }
  return outcome;
}
}  // namespace

TRunOutcome SendUpgrade(TSendHost& host, const TPreparedFile& file) {
  return Guarded(host, file, [&](TRunOutcome& outcome) { Upgrade(host, file.Image, outcome); });
}

TRunOutcome SendFontUpload(TSendHost& host, const TPreparedFile& file) {
  return Guarded(host, file, [&](TRunOutcome& outcome) { FontUpload(host, file.Table, outcome); });
}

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
  for (const TTargetMemory memory : TargetMemories) {
    const std::string fault = SectionFault(MemoryNames(memory).Label, image[memory].PageSize, image[memory].Data.Size());
    if (!fault.empty()) return fault;
  }
  return std::string();
}

}  // namespace kelvo
