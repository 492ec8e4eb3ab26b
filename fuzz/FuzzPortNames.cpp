// The port-name rules and TextToIntDef on any text: no crash, and the
// numbers they give are the text's own.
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
  return 0;
}
