/*
 * Turns --provision and --set into a checked setup before any port is touched, then ties it to the
 * results store. ReadProvisioning reads the template against the prepared image's page sizes. It
 * checks each --set value by encoding it, and refuses counter and list fields that would need a
 * database when none is given. StartProvisioning, called later with the opened store, loads the
 * value maker, takes over this station's leases and voids reservations left by ended processes of
 * the same station.
 */
#include "line/Provisioning.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "args/Args.h"
#include "base/Errors.h"
#include "base/FileAccess.h"
#include "base/FileOwner.h"
#include "base/Process.h"
#include "base/Text.h"
#include "provision/Encoding.h"

namespace kelvo::line {

namespace {

using namespace provision;
using args::EUsage;

constexpr size_t LargestTemplate = 1 << 20;

}  // namespace

TTemplate ReadProvisionTemplate(const std::string& path, const TFirmwareImage& image) {
  std::string reason;
  const TFileOwner file(OpenFileForSharedRead(path, &reason));
  if (!file) throw EKelvoError("Cannot read the template " + path, reason);
  // One byte more than the limit is read, so an oversized file shows up as a full buffer without
  // being read whole: 1048576 bytes pass, 1048577 are refused.
  std::string text(LargestTemplate + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file.get()));
  if (text.size() > LargestTemplate) throw EKelvoError("Cannot read the template " + path, "it is over 1 MiB");
  std::array<uint32_t, TargetMemoryCount> pageSizes{};
  for (const TTargetMemory memory : TargetMemories) pageSizes[memory] = image[memory].PageSize;
  TTemplate t;
  if (!ReadTemplate(text, pageSizes, t, reason)) throw EKelvoError("Cannot use the template " + path, reason);
  return t;
}

std::map<std::string, std::string> GivenValues(const TTemplate& t, const std::vector<std::string>& sets,
                                               const std::string& path) {
  std::map<std::string, std::string> given;
  for (const std::string& set : sets) {
    const size_t equals = set.find('=');
    // A missing '=' or an empty name ("=5") is refused, while an empty value ("NAME=") goes on to
    // Encode. A later --set of the same name replaces an earlier one.
    if (equals == std::string::npos || equals == 0) throw EUsage("--set takes NAME=VALUE, not '" + set + "'");
    const std::string name = set.substr(0, equals), value = set.substr(equals + 1);
    const auto field = std::find_if(t.Fields.begin(), t.Fields.end(), [&name](const TField& f) { return f.Name == name; });
    if (field == t.Fields.end()) throw EUsage("--set names no field of the template: " + name);
    // Judged before anything is reserved, as the template's own values are.
    std::vector<uint8_t> bytes;
    std::string reason;
    // Kinds from skCrc16 on are refused because their bytes are made from the patched image; the
    // other values are trial-encoded so a bad one fails here.
    if (field->Source.Kind >= skCrc16) throw EUsage("--set " + name + ": a checksum is made from the patched bytes");
    if (!Encode(*field, value, bytes, reason))
      throw EKelvoError("Cannot use the template " + path, "the field " + name + ": " + reason);
    given[name] = value;
  }
  return given;
}

std::unique_ptr<TProvisioning> ReadProvisioning(const TRunPlan& plan, const TPreparedFile& prepared) {
  if (plan.Provision.empty() || prepared.Result != orCompleted) return nullptr;
  auto provisioning = std::make_unique<TProvisioning>();
  provisioning->Template = ReadProvisionTemplate(plan.Provision, prepared.Image);
  provisioning->Given = GivenValues(provisioning->Template, plan.Sets, plan.Provision);
  for (const TField& f : provisioning->Template.Fields) {
    const bool handedOut = f.Source.Kind == skCounter || f.Source.Kind == skList;
    // A counter or list field that --set does not fill needs a --results store that is not CSV.
    if (handedOut && !provisioning->Given.count(f.Name) && (plan.Results.empty() || StoreKindOf(plan.Results) == skCsv))
      throw EUsage("the template's field " + f.Name + " takes its values from a " +
                   (f.Source.Kind == skList ? "list" : "counter") +
                   ", handed out once through --results: a database (.db, odbc:), not " +
                   (plan.Results.empty() ? std::string("none") : "a CSV file"));
  }
  // Example: station "bench2" in process 4120 holds its reservations as "bench2/4120";
  // StartProvisioning looks for ended holders under the same "bench2/" prefix.
  provisioning->Holder = plan.StationName + "/" + std::to_string(ThisProcessId());
  return provisioning;
}

void StartProvisioning(TProvisioning& provisioning, const TRunPlan& plan, TRecordStore* results, TEventStream& events,
                       const TLineContext& context) {
  provisioning.Maker = std::make_unique<TValueMaker>(provisioning.Template, results, RunProgram, context.Stop);
  std::string reason;
  if (!provisioning.Maker->Load(reason)) throw EKelvoError("Cannot use the template " + plan.Provision, reason);
  // Without a store, or when no field needs one, there is nothing to lease or void.
  if (!results || !provisioning.Template.NeedsStore()) return;
  // The lease first: what an ended kelvo of this station leased is taken
  // over before stale reservations are looked for.
  if (!plan.DryRun)
    results->UseLeases(provisioning.Maker->Counters(provisioning.Given), provisioning.Holder, plan.Lease);
  const std::string prefix = plan.StationName + "/";
  uint64_t voided = 0;
  // The holder test is given this station's prefix, the same "station/" that ReadProvisioning puts
  // before the process id.
  const bool done =
      results->VoidStale(prefix, [prefix](const std::string& holder) { return HolderEnded(prefix, holder); }, voided);
  if (!done)
    events.Emit(TNotice{"cannot look for numbers an ended kelvo left reserved in " + ShownTarget(plan.Results) + ": " +
                        results->Failure()});
  else if (voided > 0)
    events.Emit(TNotice{Format("%llu number%s reserved by a kelvo on %s that ended without its board's result %s void now",
                               static_cast<unsigned long long>(voided), voided == 1 ? "" : "s",
                               plan.StationName.c_str(), voided == 1 ? "is" : "are")});
}

}  // namespace kelvo::line
