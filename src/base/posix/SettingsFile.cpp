/*
 * Builds the path of a system-wide settings file under /etc/kelvo and of a per-user data file
 * under the XDG data folder, making the user's folders when asked.
 */
#include "base/SettingsFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvo {

std::string SystemSettingsFile(const std::string& name) { return "/etc/kelvo/" + name; }

std::string UserDataFile(const std::string& name, std::string& reason, bool make) {
  std::string base;
  // XDG_DATA_HOME counts only when it is an absolute path; otherwise HOME/.local/share is used.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    reason = "neither XDG_DATA_HOME nor HOME names a folder";
    return "";
  }
  // Each folder of the path in turn, as mkdir -p would: one that is there
  // already is fine.
  const std::string folder = base + "/kelvo";
  // Starting at 1 skips the root slash: for "/home/a/kelvo" the folders made are "/home",
  // "/home/a", then the whole path once find returns npos.
  for (size_t slash = 1; make && slash != std::string::npos;) {
    slash = folder.find('/', slash + 1);
    const std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      reason = "cannot make the folder " + part + ": " + std::strerror(errno);
      return "";
    }
  }
  return folder + "/" + name;
}

}  // namespace kelvo
