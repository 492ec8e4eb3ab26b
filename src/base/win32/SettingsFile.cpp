#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "base/SettingsFile.h"

namespace kelvo {

std::string SystemSettingsFile(const std::string& name) {
  // The folder every user's programs read and only administrators write,
  // asked of the system: the ProgramData variable is the user's to set, and
  // a policy must not be moved away by it.
  std::string base = "C:\\ProgramData";
  PWSTR folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder))) {
    char narrow[MAX_PATH * 2];
    const int n = WideCharToMultiByte(CP_ACP, 0, folder, -1, narrow, sizeof narrow, nullptr, nullptr);
    if (n > 1) base.assign(narrow, static_cast<size_t>(n - 1));
  }
  CoTaskMemFree(folder);
  return base + "\\Kelvo Boot Loader\\" + name;
}

}  // namespace kelvo
