#pragma once
// What the command does differently on each platform (posix/ and win32/).
#include <string>

namespace kelvo::cli {

// Log lines and paths are in the ANSI code page (Windows), not UTF-8.
extern const bool TextIsAnsi;

// Now in UTC, as ISO 8601 to the second.
std::string UtcNow();

// What a user refused the use of a port can do about it ("" when nothing).
std::string PermissionAdvice();

}  // namespace kelvo::cli
