#pragma once
// What each of kelvo's commands runs: the small ones (the ports, a firmware
// file's contents, a .fw file packed from sections, a font sheet's glyph
// table) and the two operations.
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Options.h"
#include "firmware/FirmwareImage.h"
#include "provision/Template.h"
#include "records/RecordStore.h"

namespace kelvo::cli {

int Ports(const TParsed& parsed, TCliContext& context);
int Inspect(const TParsed& parsed, TCliContext& context);
int Pack(const TParsed& parsed, TCliContext& context);
int FontTable(const TParsed& parsed, TCliContext& context);
// What a store of records holds, listed or summed up; a results file imported.
int Records(const TParsed& parsed, TCliContext& context);
// The line's page from a records store, served until stopped.
int ServeLine(const TParsed& parsed, TCliContext& context);
// How a command reaches --results's store: the stop, the lock's bound, the
// server's password (--results-password-file, KELVO_RESULTS_PASSWORD) and
// the spool (--spool). A password for a target that is no server, or a
// password file that cannot be read, ends the command here.
TStoreOptions RecordStoreOptions(const TParsed& parsed, const std::string& target, TCliContext& context);
// Where each field of a template (a path; "" for none) lands in a file, for inspect.
void PrintFields(const std::string& templatePath, const TFirmwareImage& image, std::ostream& out);
// The two operations on devices: one run, all ports at once, or a station.
int Upgrade(const TParsed& parsed, TCliContext& context);
int Fonts(const TParsed& parsed, TCliContext& context);

}  // namespace kelvo::cli
