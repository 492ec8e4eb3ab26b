/*
 * Turns an errno value or a Win32 error code into one line of message text, with the system's
 * trailing newline and spaces removed.
 */
#include "base/SystemError.h"

#include <string.h>

#include "base/win32/Handle.h"

namespace kelvo {

std::string ErrnoText(int error) {
  char text[256] = {};
  strerror_s(text, sizeof text, error);
  return text;
}

std::string Win32ErrorText(unsigned long error) {
  char text[512] = {};
  // The buffer starts zeroed, so a code Windows has no text for leaves it empty, and the code then
  // reads as "error N" below.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text, nullptr);
  std::string result(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ')) result.pop_back();
  if (result.empty()) result = "error " + std::to_string(error);
  return result;
}

}  // namespace kelvo
