/*
 * Builds a run's exit status and its one-line diagnostic from the outcome and the facts gathered,
 * not from the log. Diagnostic switches on the result. For port, no-answer and transfer errors it
 * also looks at the engine's reason. The helpers above it turn a transfer outcome into a page
 * place and a reason, and reuse the engine's own line texts without their indentation.
 */
#include "line/Report.h"

#include <cstring>

#include "base/Text.h"
#include "protocol/LineQuiet.h"

namespace kelvo::line {

namespace {

std::string WithReason(const std::string& message, const std::string& reason) {
  return reason.empty() ? message : message + ": " + reason;
}

// A log line without the spaces that place it under its step.
std::string Unindented(const char* line) { return std::string(line + std::strspn(line, " ")); }

// Where a transfer ended: "flash page 3 of 4".
std::string PageOf(const TRunOutcome& outcome) {
  const TTransferOutcome& t = outcome.Transfer;
  // Transfer.Page is the zero-based page under way and is shown one-based, limited to the count:
  // page 3 of 4 reads "page 4 of 4", and so does a page past the end.
  return Format("%s page %u of %u", MemoryNames(outcome.Memory).Label, t.Page < t.Pages ? t.Page + 1 : t.Pages,
                t.Pages);
}

// Why a transfer failed, from the engine's reason.
std::string TransferReason(const TRunOutcome& outcome) {
  const TTransferOutcome& t = outcome.Transfer;
  switch (t.Reason) {
    // The reply failures state BlcMaxPageAttempts as the number of tries made on that page.
    case rnNoReply: return Format("no reply to %s in %u attempts", PageOf(outcome).c_str(), BlcMaxPageAttempts);
    case rnBadReply:
      return Format("no valid reply to %s in %u attempts (incomplete or a wrong checksum)", PageOf(outcome).c_str(),
                    BlcMaxPageAttempts);
    case rnRefused:
      return Format("%s refused %u times (", PageOf(outcome).c_str(), BlcMaxPageAttempts) +
             (t.Code == 0x42 ? std::string("page checksum error") : Format("reply code %u", t.Code)) + ")";
    // These four reuse the engine's own log lines, with the leading spaces stripped so that they
    // read as a sentence after the colon.
    case rnPageNumber: return Unindented(PageNumberErrorLine);
    case rnOutOfStep: return Unindented(RepliesOutOfStepLine);
    case rnNoisy: return Unindented(NoisyLine);
    case rnShortWrite: return "the line took only part of " + PageOf(outcome);
    case rnBadPages: return "the " + std::string(MemoryNames(outcome.Memory).Label) + " pages cannot be sent";
    case rnEcho: return Unindented(EchoLine);
    case rnGone: return "the port went away at " + PageOf(outcome);
    // No reason, or a stop, falls through to the general sentence below.
    case rnNone:
    case rnStopped: break;
  }
  return "the transfer did not complete";
}

std::string PortWentAway(const TRunFacts& facts) {
  std::string text = facts.Port + " went away " + GonePlace(*facts.Outcome);
  // With MaxReconnects at 3, a fourth drop reads "... once more, after coming back 3 times". Below
  // that limit the wait is named when there was one.
  if (facts.Reconnects >= MaxReconnects)
    return text + Format(" once more, after coming back %u times (the most a run starts again)", facts.Reconnects);
  if (facts.ReturnWaitS > 0) text += Format(" and did not come back within %u s", facts.ReturnWaitS);
  return text;
}

}  // namespace

std::string GonePlace(const TRunOutcome& outcome) {
  const TTransferOutcome& t = outcome.Transfer;
  // A place the engine named comes first. When no pages were counted yet, the drop is placed at
  // the version request.
  if (outcome.GoneWhere) return outcome.GoneWhere;
  if (t.Pages == 0) return "during the version request";
  return "at " + PageOf(outcome);
}

int ExitStatusOf(TOperationResult result, const TLineContext& context) {
  // A stop asked for by signal 15 exits with 143. A stop with no signal recorded takes the
  // result's usual status.
  if (result == orStopped && context.StopSignal && *context.StopSignal != 0) return 128 + *context.StopSignal;
  return ResultKind(result).Exit;
}

std::string Diagnostic(const TRunFacts& facts) {
  const TRunOutcome& outcome = *facts.Outcome;
  const TPreparedFile& prepared = *facts.Prepared;
  switch (outcome.Result) {
    case orCompleted:
    // A run that did what it was asked, or was cancelled, has nothing to report.
    case orCancelled: return std::string();
    case orFileError:
    case orInternalError: return WithReason(outcome.Error, outcome.Reason);
    case orPortError:
      if (outcome.Transfer.Reason == rnEcho)
        return "the line of " + facts.Port + " echoes what is sent: an adapter without echo suppression, or a "
               "loopback plug (no device can answer on it)";
      if (outcome.Transfer.Reason == rnGone) return PortWentAway(facts);
      return PortDiagnostic(facts.Port, facts.PortError, facts.Naming);
    case orNoAnswer:
      if (outcome.Transfer.Reason == rnNoisy)
        return "the line of " + facts.Port + " does not go quiet: another device may be talking, or the speed is wrong";
      return "no boot loader answered on " + facts.Port + " (is the device in its boot loader? is it the right port? a run cut off mid-page can leave a device deaf until it is powered off and on)";
    case orIncompatible:
      return facts.File + " is for protocol version " + std::to_string(prepared.Image.DeviceID) +
             ", but the boot loader on " + facts.Port + " reports " + std::to_string(outcome.Version);
    case orTransferError:
      // Back from a drop, a device that stayed powered may still wait for
      // the page after the last it took; it is not guessed at.
      if (facts.Reconnects > 0 && outcome.Transfer.Reason == rnPageNumber && outcome.Transfer.Page == 0)
        return "the device on " + facts.Port + " refused the first page after the port came back (page number "
               "error): it kept its place from before the drop. Power the device off and on, then run again";
      return "the transfer to " + facts.Port + " failed: " + TransferReason(outcome);
    case orDamagedFirmware:
      return facts.File + ": " +
             (prepared.Fault.empty() ? WithReason(outcome.Error, outcome.Reason) : prepared.Fault + ", nothing was sent.");
    case orUntrusted: return facts.File + ": " + prepared.Fault + ", nothing was sent.";
    case orNoValues: return "no values for the board on " + facts.Port + ": " + outcome.Error + "; it was not touched";
    case orStopped: return facts.StopSignal ? "stopped by signal " + std::to_string(facts.StopSignal) : "stopped";
  }
  return std::string();
}

}  // namespace kelvo::line
