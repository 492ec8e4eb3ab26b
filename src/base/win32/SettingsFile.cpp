#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "base/SettingsFile.h"

namespace kelvo {

namespace {

// A known folder's path in the ANSI code page, as every path here is; ""
// when the system has none.
std::string KnownFolder(REFKNOWNFOLDERID id) {
  std::string path;
  PWSTR folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &folder))) {
    char narrow[MAX_PATH * 2];
    const int n = WideCharToMultiByte(CP_ACP, 0, folder, -1, narrow, sizeof narrow, nullptr, nullptr);
    if (n > 1) path.assign(narrow, static_cast<size_t>(n - 1));
  }
  CoTaskMemFree(folder);
  return path;
}

}  // namespace

std::string SystemSettingsFile(const std::string& name) {
  // The folder every user's programs read and only administrators write,
  // asked of the system: the ProgramData variable is the user's to set, and
  // a policy must not be moved away by it.
  std::string base = KnownFolder(FOLDERID_ProgramData);
  if (base.empty()) base = "C:\\ProgramData";
  return base + "\\Kelvo Boot Loader\\" + name;
}

std::string UserDataFile(const std::string& name, std::string& reason, bool make) {
  const std::string base = KnownFolder(FOLDERID_LocalAppData);
  if (base.empty()) {
    reason = "the system names no local application data folder";
    return "";
  }
  const std::string folder = base + "\\Kelvo Boot Loader";
  if (make && !CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    reason = "cannot make the folder " + folder;
    return "";
  }
  return folder + "\\" + name;
}

}  // namespace kelvo
