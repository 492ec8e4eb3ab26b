#include <ctime>

#include "cli/Platform.h"

namespace kelvo::cli {

const bool TextIsAnsi = false;

bool UtcTime(std::time_t now, std::tm& utc) { return gmtime_r(&now, &utc) != nullptr; }

std::string PermissionAdvice() { return " (on Linux, add the user to the dialout group)"; }

}  // namespace kelvo::cli
