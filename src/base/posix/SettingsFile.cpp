#include "base/SettingsFile.h"

namespace kelvo {

std::string SystemSettingsFile(const std::string& name) { return "/etc/kelvo/" + name; }

}  // namespace kelvo
