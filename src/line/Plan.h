#pragma once
// What a line is asked to do: one file, its ports, a run or a station, and
// what each record says.
#include <cstdint>
#include <string>
#include <vector>

#include "app/Operations.h"

namespace kelvo::line {

// How long a station waits for a port that went away mid-run to come back.
constexpr uint32_t StationReconnectSeconds = 30;

// What the line was asked to do.
struct TRunPlan {
  bool Upgrade = true;
  std::vector<std::string> Ports;
  std::string File;
  uint32_t Speed = FontDefaultSpeed;
  bool Station = false;
  std::string LogDir, Results, Trace;
  // What each record says of who, where and what: --station-name (this
  // computer's name by default), --operator, --lot, --board.
  std::string StationName, Operator, Lot, Board;
  uint32_t WaitSeconds = 0;       // how long a port that is not there yet is waited for
  uint32_t ReconnectSeconds = 0;  // how long one that went away mid-run is waited for (0: not)
  uint32_t WaitValuesSeconds = 0; // how long a run's board without its values waits for them (0: not; a station's always)
  std::vector<std::string> TrustKeys;  // --trust key files
  std::string Provision;               // --provision: the template
  std::vector<std::string> Sets;       // --set NAME=VALUE
  uint32_t Lease = 0;                  // --lease: numbers of each counter leased ahead (0: none)
  bool DryRun = false;                 // --dry-run: no port, nothing reserved
  bool BoardFromStdin = false;         // a station's boards named by scans on standard input
};

}  // namespace kelvo::line
