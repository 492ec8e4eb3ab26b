#include "serial/PortName.h"

#include "serial/SerialDevice.h"

#include "serial/TextToInt.h"

namespace kelvo {

std::optional<int32_t> ComPortNumber(const std::string& text) {
  if (text.compare(0, 3, "COM") != 0) return std::nullopt;
  return TextToIntDef(text.substr(3), 0);
}

std::string ComDevicePath(int32_t portNumber) { return "\\\\.\\COM" + std::to_string(portNumber); }

bool IsDevicePathText(const std::string& text) { return text.size() > 1 && text[0] == '/'; }

std::string PortDiagnostic(const std::string& port, const TPortError& error, TPortNaming naming) {
  switch (error.Fault) {
    case pfBadName:
      return port + (naming == pnComNumber ? " is no port name: COM and a number, such as COM3"
                                           : " is no port name: a device path, such as /dev/ttyUSB0");
    case pfBusy: return port + " is busy: another program holds it";
    case pfNotSerial: return port + " is not a serial port";
    case pfSettings: return port + " refused the line settings: " + error.Text;
    case pfDenied:
      // Device paths are Linux's and the BSDs': serial lines there belong to a group.
      return "cannot open " + port + ": " + error.Text +
             (naming == pnDevicePath ? " (on Linux, add the user to the dialout group)" : "");
    default: return "cannot open " + port + (error.Text.empty() ? std::string() : ": " + error.Text);
  }
}

}  // namespace kelvo
