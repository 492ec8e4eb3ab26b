/*
 * Declares kelvo-sim's options as entries of the option library's command table and turns the
 * words after the program name into TSimArgs. ParseSimArgs parses against SimProgram's table and
 * returns early for --help and --tool-version. Otherwise it copies each option over the defaults
 * in TDeviceOptions, checks the geometries and faults, and throws EUsage for the first word that
 * is wrong. The device options it builds are what TBootLoaderDevice is constructed with.
 */
#include "sim/SimOptions.h"

#include <cstdint>

#include "sim/DeviceOptionsParser.h"

namespace kelvo::sim {

namespace {

using args::TOption;

const TOption Link{"--link", nullptr, "PATH", "also make PATH a symbolic link to the port"};
const TOption Out{"--out", nullptr, "DIR",
                  "write flash.bin, eeprom.bin, flash_rbf.bin and transcript.txt there on exit, on restart, and on "
                  "SIGUSR1"};
// The protocol version the device reports, not the program's own, which is --tool-version.
const TOption Version{"--version", nullptr, "N", "protocol version reported, 0 to 255 (default 3)"};
const TOption Flash{"--flash", nullptr, "SIZExCOUNT", "page size and page count of flash (default 264x4096)"};
const TOption Eeprom{"--eeprom", nullptr, "SIZExCOUNT", "of EEPROM (default 32x128)"};
const TOption FlashRbf{"--flash-rbf", nullptr, "SIZExCOUNT", "of flash_rbf (default 264x4096)"};
const TOption HandshakeBaud{"--handshake-baud", nullptr, "N", "ignore a version request at any other speed"};
const TOption PageBaud{"--page-baud", nullptr, "N", "ignore page frames at any other speed"};
const TOption LineRate{"--line-rate", nullptr, nullptr, "replies wait for the wire time at the host's speed"};
const TOption ProcessingUs{"--processing-us", nullptr, "N",
                           "microseconds the device takes over a request before it answers; while it writes a "
                           "page it reads nothing, and bytes that arrive meanwhile are lost"};
const TOption FrameTimeout{"--frame-timeout", nullptr, "MS",
                           "drop a partial frame or page after MS without a byte, as many boot loaders do "
                           "(default 0: kept until it is whole)"};
const TOption Strict{"--strict", nullptr, nullptr,
                     "as a real boot loader: once a page of a memory is acknowledged, any page but the next one "
                     "or the same one again gets 0x43 (page number error); a version request begins a new "
                     "session, open to any page"};
const TOption KeepPlace{"--keep-place", nullptr, nullptr,
                        "as a device that stayed powered while its port went away: a version request does not "
                        "begin a new session, and any page but the next one or the same one again gets 0x43"};
// Repeatable: ParseSimArgs reads every occurrence through p.All and keeps them in the order given.
const TOption Fault{
    "--fault", nullptr, "KIND[:k=v,...]",
    "a fault on demand (repeatable): nack, drop, badsum, badstart, late (delay=MS), pagenumber, "
    "stray (bytes=N), code (code=N), dup (the reply twice; delay=MS between the copies), babble "
    "(after the reply, bytes without end), hangup (page=N: after N pages), echo (every byte sent comes back, "
    "from the start or from page=N on), unplug (the port goes away for delay=MS and comes back "
    "under the same name: at the version request, once page=N pages are answered (page=0: the "
    "version), or bytes=K into the exchange after them); which exchange: "
    "version, page=N (N-th page), every=N; count=K: its first K attempts (default 1)"};
const TOption ExitOnRestart{"--exit-on-restart", nullptr, nullptr, "end once the device is told to restart"};
// Only meaningful with --out, which names the folder it reads; ParseSimArgs refuses it otherwise.
const TOption ReadFields{"--read-fields", nullptr, "TEMPLATE",
                         "print what the memories kept in --out's folder hold at each field of a provisioning "
                         "template, as one JSON object (as a record's board_values), and end"};
const TOption ToolVersion{"--tool-version", "-V", nullptr, "this program's version (--version is the device's)"};
const TOption Help{"--help", "-h", nullptr, "this text"};

// An absent option leaves the default geometry untouched. A bad one such as "--eeprom 32" throws,
// naming the option and the text it got.
void Geometry(const args::TParsed& p, const TOption& option, TMemoryGeometry& geometry) {
  if (p.Has(option) && !ParseGeometry(p.Value(option), geometry))
    throw args::EUsage(std::string(option.Long) + " takes SIZExCOUNT (at most 256 MiB), not '" + p.Value(option) + "'");
}

}  // namespace

const args::TCommandTable& SimProgram() {
  // Built on the first call and shared afterwards, so parsing and anything else that reads the
  // table see the same options.
  static const args::TCommandTable program{
      "kelvo-sim",
      "",
      "a serial boot loader device in software",
      "A serial boot loader in software, on a pseudo-terminal. Prints the port path and serves the line until it is "
      "stopped (SIGINT, SIGTERM), hangs up as told, or with --exit-on-restart was told to restart.",
      {&Link, &Out, &Version, &Flash, &Eeprom, &FlashRbf, &HandshakeBaud, &PageBaud, &LineRate, &ProcessingUs,
       &FrameTimeout, &Strict, &KeepPlace, &Fault, &ExitOnRestart, &ReadFields, &ToolVersion, &Help}};
  return program;
}

TSimArgs ParseSimArgs(const std::vector<std::string>& words) {
  // args::Parse expects the program name as the first word, so it is put in front of the caller's
  // words.
  std::vector<std::string> all = {"kelvo-sim"};
  all.insert(all.end(), words.begin(), words.end());
  const args::TParsed p = args::Parse(all, SimProgram());
  TSimArgs a;
  a.Help = p.Has(Help);
  a.ToolVersion = p.Has(ToolVersion);
  // Returning here means "--help --flash bad" prints help instead of failing on the geometry.
  if (a.Help || a.ToolVersion) return a;
  // kelvo-sim takes no positional arguments; the first one found is named in the error.
  if (!p.Positional.empty()) throw args::EUsage("unexpected argument " + p.Positional[0]);
  TDeviceOptions& o = a.Options;
  a.Link = p.Value(Link);
  a.Out = p.Value(Out);
  // p.Number keeps the value within 0 to 255 and falls back to the default of 3, so the cast loses
  // nothing.
  o.Version = static_cast<uint8_t>(p.Number(Version, 0, 255, o.Version));
  o.HandshakeBaud = p.Number(HandshakeBaud, 0, UINT32_MAX, o.HandshakeBaud);
  o.PageBaud = p.Number(PageBaud, 0, UINT32_MAX, o.PageBaud);
  o.ProcessingUs = p.Number(ProcessingUs, 0, UINT32_MAX, o.ProcessingUs);
  // The frame time-out is capped at an hour (3,600,000 ms); 0, the default, keeps a partial frame
  // until it is whole.
  o.FrameTimeoutMs = p.Number(FrameTimeout, 0, 3600000, o.FrameTimeoutMs);
  // These switches are on only when present; there is no way to turn one off once given.
  o.LineRate = p.Has(LineRate);
  o.Strict = p.Has(Strict);
  o.KeepPlace = p.Has(KeepPlace);
  a.ExitOnRestart = p.Has(ExitOnRestart);
  a.ReadFields = p.Value(ReadFields);
  // Checked once both values are read, since the two options may come in either order.
  if (!a.ReadFields.empty() && a.Out.empty()) throw args::EUsage("--read-fields reads the memories in --out's folder");
  // Each geometry is stored at its TMemory index, which is the order the device keeps its memories
  // in.
  Geometry(p, Flash, o.Memories[mFlash]);
  Geometry(p, Eeprom, o.Memories[mEeprom]);
  Geometry(p, FlashRbf, o.Memories[mFlashRbf]);
  for (const std::string& text : p.All(Fault)) {
    TFault fault;
    std::string error;
    // The first malformed fault ends the parse; the faults before it are discarded along with the
    // whole result.
    if (!ParseFault(text, fault, error)) throw args::EUsage("--fault: " + error);
    o.Faults.push_back(fault);
  }
  return a;
}

}  // namespace kelvo::sim
