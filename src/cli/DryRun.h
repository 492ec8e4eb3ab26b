#pragma once
// kelvo upgrade --dry-run and fonts --dry-run: what a run would send, and
// each board's patched pages, with no port opened and nothing reserved.
#include "app/Operations.h"
#include "cli/Cli.h"
#include "cli/ProductionLine.h"

namespace kelvo::cli {

int DryRun(const TRunPlan& plan, const TPreparedFile& prepared, TCliContext& context);

// --set's values by name; a usage error for one the template has no field
// for, and the template (path) refused for one its field cannot hold.
std::map<std::string, std::string> GivenValues(const provision::TTemplate& t, const std::vector<std::string>& sets,
                                               const std::string& path);

}  // namespace kelvo::cli
