#pragma once
// The system-wide settings an administrator writes and every user's programs
// read: /etc/kelvo/NAME on Linux, the system's ProgramData folder's
// "Kelvo Boot Loader\NAME" on Windows (asked of the system, not of the
// user's environment).
#include <string>

namespace kelvo {

std::string SystemSettingsFile(const std::string& name);

// A settings file's first line that is neither blank nor a # comment,
// without the spaces around it; "" when the file is not there or holds none.
// reason says why one that is there could not be read.
std::string SettingLine(const std::string& path, std::string& reason);

}  // namespace kelvo
