#pragma once
// The small commands: the ports, a firmware file's contents, a .fw file
// packed from sections, a font sheet's glyph table.
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Options.h"

namespace kelvo::cli {

int Ports(const TParsed& parsed, TCliContext& context);
int Inspect(const TParsed& parsed, TCliContext& context);
int Pack(const TParsed& parsed);
int FontTable(const TParsed& parsed);

}  // namespace kelvo::cli
