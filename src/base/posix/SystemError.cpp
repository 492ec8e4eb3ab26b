#include "base/SystemError.h"

#include <string.h>

namespace kelvo {

std::string ErrnoText(int error) {
  char text[256] = {};
  // The GNU strerror_r may give its own static text instead of filling ours.
  const auto result = strerror_r(error, text, sizeof text);
  if constexpr (std::is_same_v<decltype(result), char* const>) return result ? result : text;
  return text;
}

}  // namespace kelvo
