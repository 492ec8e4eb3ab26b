// kelvo serve: the line's page from the records store every station writes
// to, read only, until stopped.
#include <memory>

#include "base/Errors.h"
#include "base/HostName.h"
#include "cli/Commands.h"
#include "line/Report.h"
#include "serve/LinePage.h"

namespace kelvo::cli {

// Checks the target and the listen address, then opens the records store read only and starts the
// page server. It then polls the stop request every 200 ms until a stop is asked for. Returns
// esPort when the server cannot start, and otherwise the exit status of a stopped run.
int ServeLine(const TParsed& parsed, TCliContext& context) {
  const std::string target = parsed.One("records target");
  // A CSV target is refused before any option is parsed.
  if (StoreKindOf(target) == skCsv)
    throw EUsage("serve reads a database (.db, odbc:) every station writes to, not the CSV file " + target);
  if (!parsed.Has(options::Listen)) throw EUsage("serve needs --listen ADDRESS:PORT");
  serve::TServeOptions options;
  std::string reason;
  if (!serve::ParseListen(parsed.Value(options::Listen), options.Listen, reason)) throw EUsage(reason);
  options.Names = parsed.All(options::ServeName);
  // With no host in the listen address, the machine's host name is added to the names, and it is
  // the one printed in the address below.
  if (options.Listen.Host.empty()) options.Names.push_back(HostName());
  const uint32_t shift = parsed.Number(options::ShiftHours, 1, 24 * 31, 8);
  TStoreOptions storeOptions = RecordStoreOptions(parsed, target, context);
  storeOptions.ReadOnly = true;
  std::unique_ptr<TRecordStore> store = OpenRecordStore(target, storeOptions, reason);
  if (!store) throw EKelvoError("Cannot open the records " + ShownTarget(target), reason);
  serve::TLineContent content(std::move(store), ShownTarget(target), shift);
  serve::TPageServer server(content, options);
  if (!server.Start(reason)) {
    context.Err << "kelvo: cannot serve the line's page: " << reason << "\n";
    return esPort;
  }
  const std::string& host = options.Listen.Host.empty() ? options.Names.back() : options.Listen.Host;
  context.Err << "kelvo: the line's page is at http://"
              << (host.find(':') != std::string::npos ? "[" + host + "]" : host) << ":" << server.Port() << "/\n";
  context.Err.flush();
  while (!StopRequested(context.Stop)) context.Clock->SleepMs(200);
  server.Stop();
  return line::ExitStatusOf(orStopped, context);
}

}  // namespace kelvo::cli
