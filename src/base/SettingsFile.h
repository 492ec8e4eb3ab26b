#pragma once
// The system-wide settings an administrator writes and every user's programs
// read: /etc/kelvo/NAME on Linux, the system's ProgramData folder's
// "Kelvo Boot Loader\NAME" on Windows (asked of the system, not of the
// user's environment).
#include <string>
#include <vector>

namespace kelvo {

std::string SystemSettingsFile(const std::string& name);

// A file of this user's own data for this computer: $XDG_DATA_HOME/kelvo
// (~/.local/share/kelvo) on Linux, the local application data folder's
// "Kelvo Boot Loader" on Windows. With make, the folder is made when it is
// not there; "" with the reason when it cannot be.
std::string UserDataFile(const std::string& name, std::string& reason, bool make = true);

// A settings file's lines that are neither blank nor a # comment, without
// the spaces around them; none when the file is not there or holds none.
// reason says why one that is there could not be read, or is too long to be
// a setting (over 4 KiB).
std::vector<std::string> SettingLines(const std::string& path, std::string& reason);

}  // namespace kelvo
