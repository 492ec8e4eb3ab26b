#pragma once
// Each board's own values: the template read and judged against the file,
// --set's values, and the maker that hands out the rest through the store.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "firmware/FirmwareImage.h"
#include "line/Events.h"
#include "line/LineContext.h"
#include "line/Plan.h"
#include "provision/Template.h"
#include "provision/Values.h"
#include "records/RecordStore.h"

namespace kelvo::line {

// Each board's own values: the template, --set's values, and what makes the
// rest; a board's reservations are held under Holder ("station/pid").
struct TProvisioning {
  provision::TTemplate Template;
  std::map<std::string, std::string> Given;
  std::unique_ptr<provision::TValueMaker> Maker;
  std::string Holder;
};

// A provisioning template read against a file's page sizes; EKelvoError
// with the reason (the field's name) when it is refused.
provision::TTemplate ReadProvisionTemplate(const std::string& path, const TFirmwareImage& image);

// --set's values by name; a usage error for one the template has no field
// for, and the template (path) refused for one its field cannot hold.
std::map<std::string, std::string> GivenValues(const provision::TTemplate& t, const std::vector<std::string>& sets,
                                               const std::string& path);

// The template of each board's own values, read and judged before any port
// is touched (none without --provision, or for a file that cannot be sent);
// its counters and lists need a database to hand them out once.
std::unique_ptr<TProvisioning> ReadProvisioning(const TRunPlan& plan, const TPreparedFile& prepared);

// The values' makers set up with the store; and the numbers an earlier kelvo
// on this station reserved and never settled (it was killed) made void, told.
void StartProvisioning(TProvisioning& provisioning, const TRunPlan& plan, TRecordStore* results, TEventStream& events,
                       const TLineContext& context);

}  // namespace kelvo::line
