#include <ctime>

#include "cli/Platform.h"

namespace kelvo::cli {

const bool TextIsAnsi = true;

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_s(&utc, &now);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string PermissionAdvice() { return std::string(); }

}  // namespace kelvo::cli
