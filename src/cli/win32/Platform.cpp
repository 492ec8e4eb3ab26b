/*
 * On Windows the start-up helpers do nothing, and SameDevice always reports two paths as
 * different.
 */
#include <ctime>

#include "cli/Platform.h"

namespace kelvo::cli {

void KeepStandardStreamsOpen() {}

bool SameDevice(const std::string&, const std::string&) { return false; }

void HideArgumentPasswords(int, char**) {}

}  // namespace kelvo::cli
