#pragma once
// kelvo-sim's options, declared in the option library's tables: its parser,
// --help, manual page and completion all read them.
#include <string>
#include <vector>

#include "args/Args.h"
#include "sim/BootLoaderDevice.h"

namespace kelvo::sim {

const args::TCommandTable& SimProgram();

struct TSimArgs {
  TDeviceOptions Options;
  std::string Link, Out;
  bool ExitOnRestart = false;
  std::string ReadFields;  // a provisioning template: its fields read back from --out's files
  bool Help = false;
  bool ToolVersion = false;
};

// The words after the program's name; EUsage (naming the option) for any
// that are wrong.
TSimArgs ParseSimArgs(const std::vector<std::string>& words);

}  // namespace kelvo::sim
