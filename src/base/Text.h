#pragma once
// Log lines are narrow strings in the platform's narrow encoding: the ANSI
// code page on Windows, UTF-8 elsewhere.
#include <cstdint>
#include <string>

// The platform's folder (base/posix or base/win32) is on the include path.
#include "TextEncoding.h"

namespace kelvo {

// printf-style formatting into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A number as every program takes it: decimal, or hexadecimal written 0x...;
// false for anything else (a sign, a space, octal's leading 0 taken as decimal).
bool ParseNumber(const std::string& text, uint64_t& value);

}  // namespace kelvo
