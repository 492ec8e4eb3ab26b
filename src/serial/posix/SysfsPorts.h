#pragma once
#include <string>
#include <vector>

#include "serial/PortDiscovery.h"

namespace kelvo {

// The real serial devices under <sysfsRoot>/class/tty (those with a device
// behind them, and of the ttyS ports only those with a UART), as paths under
// devRoot, in natural order (ttyUSB2 before ttyUSB10). Errors end the listing
// quietly with what was found.
void EnumerateSysfsSerialPorts(std::vector<std::string>& list, const std::string& sysfsRoot = "/sys",
                               const std::string& devRoot = "/dev");

// The ports of EnumerateSysfsSerialPorts with what sysfs tells of each: the
// driver, and for a USB adapter its ids, manufacturer, product and serial
// number; and the link under <devRoot>/serial/by-id that names it stably.
void EnumerateSysfsSerialPortDetails(std::vector<TPortDetails>& list, const std::string& sysfsRoot = "/sys",
                                     const std::string& devRoot = "/dev");

// Name first, then the trailing number: ttyS9 < ttyS10 < ttyUSB0.
bool NaturalPortLess(const std::string& a, const std::string& b);

}  // namespace kelvo
