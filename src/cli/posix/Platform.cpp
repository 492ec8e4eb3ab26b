#include <ctime>

#include "cli/Platform.h"

namespace kelvo::cli {

const bool TextIsAnsi = false;

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string PermissionAdvice() { return " (on Linux, add the user to the dialout group)"; }

}  // namespace kelvo::cli
