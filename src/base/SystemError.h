#pragma once
// The system's words for a C library or POSIX error number, the one way
// every failure path puts the system's reason into words.
#include <string>

namespace kelvo {

std::string ErrnoText(int error);

}  // namespace kelvo
