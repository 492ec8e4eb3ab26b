/*
 * The machine's host name, or empty when gethostname fails.
 */
#include "base/HostName.h"

#include <unistd.h>

namespace kelvo {

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace kelvo
