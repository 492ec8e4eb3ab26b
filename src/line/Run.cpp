#include "line/Run.h"

#include <cerrno>
#include <memory>

#include "base/Errors.h"
#include "base/SystemError.h"
#include "base/Text.h"
#include "fonts/FontSheet.h"
#include "line/Line.h"
#include "line/Provisioning.h"
#include "line/Report.h"
#include "serial/COMSocket.h"
#include "serial/Trace.h"
#include "signing/TrustPolicy.h"

namespace kelvo::line {

namespace {

// A station serves boards on serial lines: a port that is no serial line (or
// no port name) is refused now, not looked at every second for ever. A port
// that is missing may yet come (a USB adapter plugged in later).
void CheckStationPorts(const TRunPlan& plan, const TLineContext& context) {
  for (const std::string& port : plan.Ports) {
    TCOMSocket socket(context.MakeSerial(), *context.Clock);
    socket.WatchStop(context.Stop);
    if (socket.Connect(port, BlcHandshakeBaudRate)) continue;
    const TPortError error = socket.LastError();
    if (error.Fault == pfNotSerial || error.Fault == pfBadName)
      throw EEnded(esPort, PortDiagnostic(port, error, socket.Naming()));
  }
}

// The line's serial devices, each writing what passes through it to the
// trace when one is asked for.
TLineContext Tracing(const TLineContext& context, const TRunPlan& plan, std::shared_ptr<TTraceFile>& trace) {
  TLineContext tracing = context;
  if (plan.Trace.empty()) return tracing;
  trace = std::make_shared<TTraceFile>(plan.Trace);
  if (!trace->IsOpen()) throw EFCreateError(plan.Trace, ErrnoText(errno));
  trace->SetShared(plan.Ports.size() > 1);
  tracing.MakeSerial = [trace, make = context.MakeSerial] {
    return std::make_unique<TTracingSerialDevice>(make(), trace);
  };
  return tracing;
}

// The store --results names, opened before any device is touched; what it
// has to say of its spool is told.
std::unique_ptr<TRecordStore> OpenResults(const TRunPlan& plan, TStoreOptions options, TEventStream& events,
                                          const TLineContext& context) {
  if (plan.Results.empty()) return nullptr;
  std::string reason;
  TFileLock::TOutcome lock = TFileLock::loHeld;
  options.Notice = [&events](const std::string& line) { events.Emit(TNotice{line}); };
  options.KeepAhead = true;
  options.LeaseNews = [&events](const TLeaseNews& n) {
    events.Emit(TNotice{n.Text, n.Kind == "failed" || n.Kind == "kept", n.Kind, n.Counter, n.Numbers});
  };
  std::unique_ptr<TRecordStore> results = OpenRecordStore(plan.Results, options, reason, &lock);
  if (results) return results;
  // Another program's lock held past the bound, or a stop while it was
  // waited for: nothing was touched yet, and the record could not be made.
  const std::string shown = ShownTarget(plan.Results);
  const std::string line = "cannot write the results file " + shown + ": " + reason;
  if (lock == TFileLock::loStopped) throw EEnded(ExitStatusOf(orStopped, context), line);
  if (lock == TFileLock::loTimedOut) throw EEnded(esRecords, line);
  if (StoreKindOf(plan.Results) != skCsv) throw EEnded(esRecords, "cannot write the records " + shown + ": " + reason);
  throw EFCreateError(plan.Results, reason);
}

// At the end, what is still spooled is offered to the database once more;
// what it still will not take stays in the spool, told.
void SendSpooled(TRecordStore* results, const TRunPlan& plan, TEventStream& events) {
  if (!results) return;
  TRecordStore::TSpoolCount count;
  // Not waited for again when a record has just waited its bound for it.
  if (results->Flush(count, false) || count.Left == 0) return;
  events.Emit(TNotice{Format("%llu record%s kept in %s for %s: %s", static_cast<unsigned long long>(count.Left),
                             count.Left == 1 ? " is" : "s are", count.Spool.c_str(), ShownTarget(plan.Results).c_str(),
                             results->Failure().c_str())});
}

}  // namespace

// The file read, judged (and the font table saved) once for every run, so
// that what is recorded is what was sent. The keys trusted: those given, and
// the system's trust file when it is there. A station with a file it cannot
// send ends at once.
TPreparedFile Prepare(const TRunPlan& plan, const TLineContext& context) {
  TTrustPolicy trust;
  for (const std::string& key : plan.TrustKeys) trust.AddKeyFile(key);
  trust.AddTrustFile(context.TrustFile);
  TPreparedFile prepared = plan.Upgrade ? PrepareUpgrade(plan.File, nullptr, &trust)
                                        : PrepareFontUpload(plan.File, FontTableFileName, nullptr, &trust);
  // A stop while the file was read (a share that hangs) is what ended the
  // reading: a stop, not a file error.
  if (prepared.Result != orCompleted && StopRequested(context.Stop)) prepared.Result = orStopped;
  if (plan.Station && prepared.Result != orCompleted) {
    const TRunOutcome outcome{prepared.Result, -1, tmFlash, {}, prepared.Error, prepared.Reason};
    TRunFacts facts;
    facts.Port = plan.Ports[0];
    facts.File = plan.File;
    facts.Prepared = &prepared;
    facts.Outcome = &outcome;
    throw EEnded(ResultKind(prepared.Result).Exit, Diagnostic(facts));
  }
  return prepared;
}

int RunLine(const TRunPlan& plan, const TPreparedFile& prepared, TLineContext& context, TStoreOptions storeOptions,
            TEventStream& events) {
  const std::unique_ptr<TProvisioning> provisioning = ReadProvisioning(plan, prepared);
  // The ports are looked at only for a file that can be sent.
  if (plan.Station) CheckStationPorts(plan, context);
  std::shared_ptr<TTraceFile> trace;
  TLineContext tracing = Tracing(context, plan, trace);
  const std::unique_ptr<TRecordStore> results = OpenResults(plan, std::move(storeOptions), events, context);
  if (provisioning) StartProvisioning(*provisioning, plan, results.get(), events, context);
  TProductionLine line(tracing, plan, prepared, events, results.get(), provisioning.get());
  int status = plan.Station ? line.Serve() : line.RunAll();
  // The lease's numbers no board took given back; those taken settle with
  // their records, sent now or later from the spool.
  if (results) results->EndLeases();
  SendSpooled(results.get(), plan, events);
  if (trace && !trace->Failure().empty()) {
    events.Emit(TNotice{"cannot write the trace " + plan.Trace + ": " + trace->Failure(), true});
    if (status == esOk) status = esRecords;
  }
  if (plan.Station) events.Emit(TStationEnded{status});
  return status;
}

}  // namespace kelvo::line
