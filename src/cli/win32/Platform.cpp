#include <ctime>

#include "cli/Platform.h"

namespace kelvo::cli {

const bool TextIsAnsi = true;

bool UtcTime(std::time_t now, std::tm& utc) { return gmtime_s(&utc, &now) == 0; }

void KeepStandardStreamsOpen() {}

bool SameDevice(const std::string&, const std::string&) { return false; }

}  // namespace kelvo::cli
