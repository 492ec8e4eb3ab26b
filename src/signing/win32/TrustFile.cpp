#include <windows.h>

#include "signing/TrustPolicy.h"

namespace kelvo {

std::string SystemTrustFile() {
  // The folder every user's programs read and only administrators write.
  char folder[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("ProgramData", folder, sizeof folder);
  const std::string base = n > 0 && n < sizeof folder ? std::string(folder, n) : std::string("C:\\ProgramData");
  return base + "\\Kelvo Boot Loader\\trusted-keys";
}

}  // namespace kelvo
