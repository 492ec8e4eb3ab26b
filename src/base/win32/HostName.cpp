/*
 * The computer name, or empty on failure; size comes back holding the name's length without the
 * terminator.
 */
#include <windows.h>

#include "base/HostName.h"

namespace kelvo {

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return std::string();
  return std::string(name, size);
}

}  // namespace kelvo
