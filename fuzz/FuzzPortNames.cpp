// The port-name rules (COM numbers, device paths, network names) and
// TextToIntDef on any text: no crash, and the numbers they give are the
// text's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serial/COMSocket.h"
#include "serial/PortName.h"
#include "serial/TextToInt.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int32_t a = TextToIntDef(text, 7), b = TextToIntDef(text, 8);
  // A text that is a number gives it whatever the default; one that is not gives the default.
  if (a != b && !(a == 7 && b == 8)) std::abort();
  if (a == b && TextToIntDef(std::to_string(a), 9) != a) std::abort();
  if (const std::optional<int32_t> number = ComPortNumber(text)) {
    if (text.compare(0, 3, "COM") != 0) std::abort();
    const std::string path = ComDevicePath(*number);
    if (path.compare(0, 7, "\\\\.\\COM") != 0) std::abort();
  }
  IsDevicePathText(text);
  // A network name that is taken gives back its parts: a host, a port from 1
  // to 65535, and the port's digits at the end of the text.
  std::string problem;
  if (const std::optional<TNetworkPort> port = ParseNetworkPort(text, problem)) {
    if (port->Host.empty() || port->Port == 0 || !problem.empty()) std::abort();
    const std::string digits = std::to_string(port->Port);
    if (text.size() < digits.size() || text.compare(text.size() - digits.size(), digits.size(), digits) != 0)
      std::abort();
  } else if (problem.empty()) {
    std::abort();
  }
  return 0;
}
