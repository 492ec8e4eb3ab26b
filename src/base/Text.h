#pragma once
// Log lines are narrow strings in the platform's narrow encoding: the ANSI
// code page on Windows, UTF-8 elsewhere.
#include <string>

// The platform's folder (base/posix or base/win32) is on the include path.
#include "TextEncoding.h"

namespace kelvo {

// printf-style formatting into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kelvo
