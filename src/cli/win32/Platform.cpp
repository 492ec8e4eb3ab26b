#include <ctime>

#include "cli/Platform.h"

namespace kelvo::cli {

const bool TextIsAnsi = true;

void KeepStandardStreamsOpen() {}

bool SameDevice(const std::string&, const std::string&) { return false; }

void HideArgumentPasswords(int, char**) {}

}  // namespace kelvo::cli
