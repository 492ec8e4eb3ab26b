#pragma once
// kelvo upgrade --dry-run and fonts --dry-run: what a run would send, and
// each board's patched pages, with no port opened and nothing reserved.
#include "app/Operations.h"
#include "cli/Cli.h"
#include "line/Line.h"

namespace kelvo::cli {

int DryRun(const line::TRunPlan& plan, const TPreparedFile& prepared, TCliContext& context);


}  // namespace kelvo::cli
