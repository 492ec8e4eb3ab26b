/*
 * Holds the command line's tables. Each option is defined once as a TOption of its long name,
 * short name, value word and help text. The commands list these options in the order that the
 * help, the manual page and the completion show. The exit statuses are defined here too.
 * Commands() builds its vector on its first call, and FindCommand and the help builders read from
 * it. Several options share a long name (--json, --port, --provision, --trust, --output) yet are
 * separate objects with their own help, and each command lists only one of each.
 */
#include "cli/Options.h"

#include "cli/Commands.h"

namespace kelvo::cli {

namespace options {
// Only upgrade and fonts list this one. The records command has its own --port (RecordsPort), with
// the same short name -p but a filter's help text.
const TOption Port{"--port", "-p", "PORT",
                   "the port: COMn on Windows, a device path elsewhere (a relative path is taken from the current "
                   "folder), or a port across the network, rfc2217://HOST:PORT or tcp://HOST:PORT (IPv6 in "
                   "brackets; tcp:// cannot set the speed and refuses the upgrade); more than once, one device on "
                   "each, all at once"};
// Only fonts lists --speed. Upgrade's help fixes its speeds at 9600 for the handshake and 115200
// for the sections, so it takes none.
const TOption Speed{"--speed", "-s", "N", "bits per second, 1 to 4000000 (default 9600)"};
// A null value word, here and in the other flags, goes with an option that takes no value; the
// short name -q is its only abbreviation among these run options besides -p.
const TOption Quiet{"--quiet", "-q", nullptr, "no log lines"};
// This --json belongs to upgrade and fonts; inspect uses InspectJson and ports uses PortsJson, so
// within any one command the name points to a single object.
const TOption Json{"--json", nullptr, nullptr, "one JSON object per event (docs/json-events.md)"};
const TOption Trace{"--trace", nullptr, "FILE", "every byte written and read, as it happens (docs/trace.md)"};
// Upgrade and fonts both list every option from Quiet to Spool, so these behave alike for firmware
// and fonts.
const TOption LogDir{"--log-dir", nullptr, "DIR",
                     "each device's exact log in a file of its own, named after its port (the folder made when "
                     "it is not there)"};
// The form of TARGET chooses the store, by the rule in its help: a name ending in .db, .sqlite or
// .sqlite3 is a SQLite database, odbc: starts a connection string, and any other name is a CSV
// file.
const TOption Results{"--results", nullptr, "TARGET",
                      "records every attempt as it ends: a CSV file (time, port, operation, file, CRC-32, "
                      "protocol version, result, exit status, duration, retries, reconnects, SHA-256, signing "
                      "key, where the port went, and who, where and for which lot and board), a SQLite "
                      "database (a name ending in .db, .sqlite or .sqlite3), or a database server, "
                      "odbc:CONNECTION-STRING (odbc:DSN=line)"};
// This is the only option that upgrade, fonts, records and serve all list. Its help gives the
// order in which a password is looked for: FILE's first line, then KELVO_RESULTS_PASSWORD, then
// PWD in the connection string.
const TOption ResultsPasswordFile{"--results-password-file", nullptr, "FILE",
                                  "the database server's password, FILE's first line (else "
                                  "KELVO_RESULTS_PASSWORD, else the connection string's PWD); never shown"};
// Records lists it as well, beside --flush, whose help sends what this spool keeps for TARGET.
const TOption Spool{"--spool", nullptr, "PATH",
                    "where records wait while their database cannot be reached (default: spool.db in "
                    "~/.local/share/kelvo, or %LOCALAPPDATA%\\Kelvo Boot Loader)"};
// Only upgrade lists it. The dry run's ShowTemplate also throws a usage error for a plan that is
// not an upgrade, so a font upload never applies a template.
const TOption Provision{"--provision", nullptr, "TEMPLATE",
                        "each board's own values (serial numbers, addresses, labels, checksums) written into its "
                        "pages by a JSON template (see \"Per-board data\"); counters and lists need --results with a "
                        "database"};
// Inspect prints one JSON object for the whole file, in contrast to the per-event lines of Json.
const TOption InspectJson{"--json", nullptr, nullptr,
                          "one JSON object instead: the reader's lines, the header, the sections, the CRC, the "
                          "SHA-256, the signature, the verdict and the exit status"};
// Inspect's --provision only reports where fields land; the upgrade's Provision writes the values
// into pages.
const TOption InspectProvision{"--provision", nullptr, "TEMPLATE", "where each field of a template lands in the file"};
// The dry run looks up a given NAME=VALUE before it works out a field's own source, so a set value
// always takes that field's place.
const TOption Set{"--set", nullptr, "NAME=VALUE", "a template field's value (repeatable), in place of its own"};
// The default 0 ends a board with exit 12, the status that ExitStatuses names "no board values".
const TOption WaitValues{"--wait-values", nullptr, "SECONDS",
                         "how long a board waits, untouched, for values it could not have (a --provision counter "
                         "whose database is away, a value's program that failed), asked again every 3 s (default "
                         "0: it ends with exit 12; a station's board waits while it is there)"};
// With the default of 16, refilling "at half" happens at 8. A value of 0 falls back to reserving
// each board's numbers as it comes.
const TOption Lease{"--lease", nullptr, "N",
                    "numbers of each --provision counter and list that a station (or a run of several ports) "
                    "leases ahead from its database and keeps in its spool, so that its boards go on while the "
                    "database is away; refilled at half, given back at the end (default 16; 0: each board's "
                    "numbers reserved as it comes, as a run of one port does)"};
// Upgrade and fonts list --serve for a station's own page, while the serve command takes Listen
// for the whole line's page. ServeName is listed by all three.
const TOption Serve{"--serve", nullptr, "ADDRESS:PORT",
                    "a station serves its live page there (127.0.0.1:8080; :8080 for every address), read only: "
                    "each port's state and progress, the totals, the last failures (see \"A station's page\")"};
const TOption ServeName{"--serve-name", nullptr, "NAME",
                        "a name (repeatable) under which viewers may reach the page of --serve, besides its address"};
// Its help marks it required. It has the same ADDRESS:PORT form as --serve, where a leading colon,
// as in :8080, means every address.
const TOption Listen{"--listen", nullptr, "ADDRESS:PORT",
                     "where the line's page is served (127.0.0.1:8080; :8080 for every address; required)"};
// Only serve lists it; the default of 8 hours bounds what the page counts as this shift.
const TOption ShiftHours{"--shift-hours", nullptr, "N", "what \"this shift\" is on the page: the last N hours (8)"};
// DryRun carries out its work: it reports a refused file and returns that file's exit status, and
// otherwise patches a copy of the prepared image and prints pages and counts.
const TOption DryRun{"--dry-run", nullptr, nullptr,
                     "opens no port and reserves nothing: judges the file, applies the template with the values "
                     "that would come next, and prints each patched page and the page counts"};
// Leases and Flush belong to records only, and they change what records does with TARGET instead
// of filtering its list.
const TOption RecordsLeases{"--leases", nullptr, nullptr,
                            "lists the numbers each station holds leased ahead: its holder (station/process), "
                            "the counter, how many, the lowest and highest, since when"};
const TOption Flush{"--flush", nullptr, nullptr,
                    "sends the records the spool keeps for TARGET, oldest first, and says how many are left"};
// StationName, Operator and Lot label the records a run writes; records also lists StationName and
// Lot, along with Board.
const TOption StationName{"--station-name", nullptr, "NAME",
                          "the station in each record (this computer's name by default)"};
const TOption Operator{"--operator", nullptr, "NAME", "who runs the line, in each record"};
const TOption Lot{"--lot", nullptr, "NAME", "the lot or work order, in each record"};
// Upgrade, fonts and records share this one object, so its single help text is shown for all
// three.
const TOption Board{"--board", nullptr, "ID",
                    "the board's own identity, in its record (one port only); with --provision, a board the "
                    "records know (by ID or its serial) gets its earlier numbers again"};
// The run command reads from standard input, which Main sets as context.In.
const TOption BoardFromStdin{"--board-from-stdin", nullptr, nullptr,
                             "a station takes each board's identity from a line of standard input (a scan) "
                             "before it serves the board"};
// With --station, Reconnect's help raises its default from 0 to 30 seconds.
const TOption Station{"--station", nullptr, nullptr, "serves one board after another on each port until stopped"};
const TOption Wait{"--wait", nullptr, "SECONDS",
                   "a port that is not there yet (a board not plugged in) is waited for, up to SECONDS; one held "
                   "by another program is not"};
// Each reconnect starts over from the version request, so a run that lost its port never resumes
// part-way through a section.
const TOption Reconnect{"--reconnect", nullptr, "SECONDS",
                        "a port that goes away mid-run is waited for up to SECONDS and the whole run made again "
                        "from the version request, at most 3 times (default 0: the run ends; 30 with --station)"};
// Under this policy an unsigned or mistrusted file ends with exit 11, and nothing is sent.
const TOption Trust{"--trust", nullptr, "KEYFILE",
                    "a minisign public key (repeatable): only a file signed by a trusted key (FILE.minisig "
                    "beside it) is sent; the keys of the system's trust file are trusted too"};
// Inspect only checks the signature against these keys; exit 11 then reports a signature that does
// not verify.
const TOption InspectTrust{"--trust", nullptr, "KEYFILE",
                           "a minisign public key (repeatable) to check the file's signature against"};
const TOption RecordsPort{"--port", "-p", "PORT", "only this port's records (a station's boards on it too)"};
const TOption RecordsResult{"--result", nullptr, "RESULT", "only records with this result (completed, port gone, ...)"};
// Since is inclusive (at TIME or later) and Until is exclusive (before TIME), so --until X and
// --since X split the records with none in both.
const TOption Since{"--since", nullptr, "TIME",
                    "only records that ended at TIME or later (UTC, 2026-12-13 or 2026-12-13T08:00:00Z)"};
const TOption Until{"--until", nullptr, "TIME", "only records that ended before TIME"};
const TOption FileSha256{"--file-sha256", nullptr, "HASH", "only records of the file with this SHA-256"};
const TOption RecordsValue{"--value", nullptr, "NAME=VALUE",
                           "only records of boards that got this value (repeatable): --value serial=1007"};
// With no --format, the choice follows whether standard output is a terminal, which Main records
// as OutIsTerminal.
const TOption RecordsFormat{"--format", nullptr, "FORMAT",
                            "table (on a terminal), csv (otherwise) or json, one object a line"};
// With --summary, --by groups the counts per lot, station, day or file.
const TOption Summary{"--summary", nullptr, nullptr,
                      "counts instead of records: attempts, boards, yield (boards whose last attempt completed), "
                      "first-pass yield (boards whose first did) and the failures by result"};
const TOption SummaryBy{"--by", nullptr, "GROUP", "the summary for each lot, station, day or file"};
const TOption PortsJson{"--json", nullptr, nullptr, "one JSON object a port"};
// Pack's help marks the output, the device id and all three page sizes as required, while each
// section file is optional.
const TOption PackOutput{"--output", "-o", "OUT.fw", "the file to write (required)"};
const TOption DeviceId{"--device-id", nullptr, "N", "the protocol version the file is for, 0 to 255 (required)"};
const TOption FlashPageSize{"--flash-page-size", nullptr, "N", "flash's page size in bytes (required)"};
const TOption EepromPageSize{"--eeprom-page-size", nullptr, "N", "EEPROM's page size in bytes (required)"};
const TOption FlashRbfPageSize{"--flash-rbf-page-size", nullptr, "N", "flash_rbf's page size in bytes (required)"};
const TOption Flash{"--flash", nullptr, "FILE", "the flash section"};
const TOption Eeprom{"--eeprom", nullptr, "FILE", "the EEPROM section"};
const TOption FlashRbf{"--flash-rbf", nullptr, "FILE", "the flash_rbf section"};
// Its default name matches the fonts.hex that the fonts command saves in the current directory.
const TOption TableOutput{"--output", "-o", "OUT", "the file to write (fonts.hex by default)"};
}  // namespace options

// Serve's long help, used as its About text in Commands().
const char* const ServeHelp =
    "Serves a page of the whole line from the database every station records into (TARGET: a .db, .sqlite or "
    ".sqlite3 file, or odbc:CONNECTION-STRING), read only: each station with its last record and its boards this "
    "shift, the yields by station and by lot, the last failures, a board's history by its identity or any of its "
    "values; /api/state and /api/board?q=... as JSON beside it. It runs until stopped (Ctrl-C).";

// A function-local static builds the vector once, on the first call. Later calls return the same
// vector, so the TCommand pointers from FindCommand stay valid.
const std::vector<TCommand>& Commands() {
  using namespace options;
  // Each entry is the table (name, arguments word, one-line summary, long help, options, and for
  // serve, upgrade and fonts a true that sets Runs), followed by the command's function. Runs
  // makes Main install the stop signals and CommandHelp add the exit statuses.
  static const std::vector<TCommand> commands = {
      {{"ports", "", "the serial ports, one per line",
        "The serial ports in the order of the window's port box, one per line: the name, then (after a tab) what the "
        "system tells of it: driver, USB vendor_id and product_id, manufacturer, product, serial, and by_id, the "
        "/dev/serial/by-id link that names the port stably (on Windows the registry's device name).",
        {&PortsJson}},
       Ports},
      {{"inspect", "FILE.fw", "the firmware file's header, sections and CRC",
        "Reads the file as an upgrade would: the reader's log lines, then a summary of the device id, the page sizes, "
        "the sections and the CRC-32, the file's SHA-256, its signature, and the verdict an upgrade would give. Exit 8 "
        "when it would send nothing, 11 when keys are given and the signature does not verify against them.",
        {&InspectTrust, &InspectProvision, &InspectJson}},
       Inspect},
      {{"pack", "", "a .fw file from raw binary sections",
        "Writes a well-formed .fw file: the header, each section given (raw binary), padded to a multiple of 8 bytes, "
        "and the CRC-32 end record. Page sizes no device can take are refused.",
        {&PackOutput, &DeviceId, &FlashPageSize, &EepromPageSize, &FlashRbfPageSize, &Flash, &Eeprom, &FlashRbf}},
       Pack},
      {{"font-table", "SHEET.bmp", "a font sheet converted into its glyph table",
        "Converts a font sheet (8-bit bitmap, 170 to 172 x 425) into the 16,320-byte glyph table the device takes.",
        {&TableOutput}},
       FontTable},
      {{"records", "TARGET", "what the records hold, listed or summed up",
        "Lists the records of a results file or database (TARGET: a .csv file, a .db, .sqlite or .sqlite3 "
        "database, or odbc:CONNECTION-STRING), newest first, as a table on a terminal, CSV or JSON lines; with "
        "--summary, their counts; with --flush, sends what the spool keeps for TARGET. "
        "'kelvo records import OLD.csv TARGET' takes a results file's records into TARGET, every column it has; a "
        "record of an older file gets an id made from its fields, so that a file imported twice is stored once.",
        {&Lot, &Board, &RecordsPort, &StationName, &RecordsResult, &Since, &Until, &FileSha256, &RecordsValue,
         &RecordsFormat, &Summary,
         &SummaryBy, &RecordsLeases, &Flush, &Spool, &ResultsPasswordFile}},
       Records},
      {{"serve", "TARGET", "the line's page from its records", ServeHelp,
        {&Listen, &ServeName, &ShiftHours, &ResultsPasswordFile}, true},
       ServeLine},
      {{"upgrade", "FILE.fw", "the firmware upgrade",
        "The firmware upgrade, as the window's \"Upgrade\" runs it: version handshake at 9600 baud, then every "
        "section at 115200, then the restart. Standard output carries the log lines; a progress bar goes to standard "
        "error when it is a terminal, and what failed, also with --quiet.",
        {&Port, &Quiet, &Json, &Trace, &LogDir, &Results, &ResultsPasswordFile, &Spool, &StationName, &Operator, &Lot,
         &Board, &BoardFromStdin, &Station, &Wait, &Reconnect, &Trust, &Provision, &Set, &WaitValues, &Lease,
         &Serve, &ServeName, &DryRun},
        true},
       Upgrade},
      {{"fonts", "SHEET.bmp", "the font upload",
        "The font upload, as the window's \"Send fonts\" runs it: the sheet converted, saved as fonts.hex in the "
        "current directory, and sent into flash from page 1582 at the speed given (as the speed box takes it; 9600 "
        "by default).",
        {&Port, &Speed, &Quiet, &Json, &Trace, &LogDir, &Results, &ResultsPasswordFile, &Spool, &StationName,
         &Operator, &Lot, &Board, &BoardFromStdin, &Station, &Wait, &Reconnect, &Trust, &Serve, &ServeName, &DryRun},
        true},
       Fonts},
  };
  return commands;
}

// The whole name is compared, so a prefix such as "up" finds nothing and nullptr comes back, which
// Main treats as a command without stop signals.
const TCommand* FindCommand(const std::string& name) {
  for (const TCommand& c : Commands())
    if (name == c.Table.Name) return &c;
  return nullptr;
}

// The codes are text so that "128+N" fits among them. This one list feeds the manual page's
// section, MainHelp and CommandHelp alike.
const std::vector<TExitStatusEntry>& ExitStatuses() {
  static const std::vector<TExitStatusEntry> statuses = {
      {"0", "done"},
      {"1", "internal error"},
      {"2", "usage"},
      {"3", "file: a file could not be opened, read, converted or written"},
      {"4", "port: the port could not be opened or set up"},
      {"5", "no boot loader answer"},
      {"6", "incompatible version"},
      {"7", "transfer failed"},
      {"8", "damaged firmware (or a header the device cannot take)"},
      {"9", "stopped: the run was asked to stop, logged \"Stopped by the user.\" and closed the port"},
      {"10", "a record, log or trace could not be written (the devices' own results are still reported)"},
      {"11",
       "untrusted file: under a trust policy (--trust, or the system's trust file) the file's signature is "
       "missing, damaged, made by a key not trusted, or does not match; nothing was sent"},
      {"12",
       "no board values: a --provision counter or list has run out, the records store handed out no number, "
       "or a value's program failed; that board was not touched"},
      {"128+N",
       "stopped by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP): the run ends through its closing "
       "steps and gives the port back"},
  };
  return statuses;
}

std::string MainHelp() {
  std::string text =
      "usage: kelvo COMMAND [OPTIONS] [ARGS]     kelvo --version\n\n"
      "Loads new contents into a device through its serial boot loader.\n\ncommands:\n";
  for (const TCommand& command : Commands()) {
    const TCommandTable& c = command.Table;
    std::string name = std::string(c.Name) + (*c.Arguments ? std::string(" ") + c.Arguments : std::string());
    // resize both pads and cuts to 22 characters; "font-table SHEET.bmp" has 20 and gets two
    // spaces, so every summary starts after 25 characters.
    name.resize(22, ' ');
    text += "  " + name + " " + c.Summary + "\n";
  }
  text +=
      "\n'kelvo COMMAND --help' tells its options. A port is COMn on Windows and a\n"
      "device path (/dev/ttyUSB0) elsewhere.\n\nexit status of upgrade and fonts:\n";
  for (const TExitStatusEntry& s : ExitStatuses())
    text += args::Wrapped("  " + std::string(s.Code), s.Meaning, 4, 78) + "\n";
  return text;
}

// Only commands with Runs set (serve, upgrade, fonts) get the exit status list after their
// options.
std::string CommandHelp(const TCommandTable& command) {
  std::string text = args::CommandHelp(std::string("kelvo ") + command.Name, command);
  if (command.Runs) {
    text += "\nexit status:\n";
    for (const TExitStatusEntry& s : ExitStatuses())
      text += args::Wrapped("  " + std::string(s.Code), s.Meaning, 4, 78) + "\n";
  }
  return text;
}

}  // namespace kelvo::cli
