#pragma once
// This computer's name, as a record names its station.
#include <string>

namespace kelvo {

// The system's host name, or "" when it cannot be told.
std::string HostName();

}  // namespace kelvo
