/*
 * Gives the fixed path of the system-wide trust file on POSIX systems.
 */
#include "signing/TrustPolicy.h"

namespace kelvo {

std::string SystemTrustFile() { return "/etc/kelvo/trusted-keys"; }

}  // namespace kelvo
