#include <ctime>

#include "cli/Platform.h"

namespace kelvo::cli {

const bool TextIsAnsi = true;

bool UtcTime(std::time_t now, std::tm& utc) { return gmtime_s(&utc, &now) == 0; }

std::string PermissionAdvice() { return std::string(); }

void KeepStandardStreamsOpen() {}

}  // namespace kelvo::cli
