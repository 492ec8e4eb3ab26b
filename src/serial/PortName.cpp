/*
 * Turns the port text a user typed into what opens it: a COM number and its Win32 device path, a
 * check for an absolute device path, or a network port. ParseNetworkPort checks the scheme first,
 * then SplitHost finds the host and the colon of its port number, then PortNumber checks that
 * number; each step that fails leaves its words in problem. SpeedSetByServer builds on that parse,
 * and PortDiagnostic turns a TPortError into one line for the user.
 */
#include "serial/PortName.h"

#include "serial/SerialDevice.h"

#include "serial/TextToInt.h"

namespace kelvo {

std::optional<int32_t> ComPortNumber(const std::string& text) {
  if (text.compare(0, 3, "COM") != 0) return std::nullopt;
  // The prefix is matched with its case, so "com3" gives nothing; "COM12" gives TextToIntDef("12",
  // 0), which is 12.
  return TextToIntDef(text.substr(3), 0);
}

// The literal is \\.\COM once escapes are taken, so 3 gives \\.\COM3.
std::string ComDevicePath(int32_t portNumber) { return "\\\\.\\COM" + std::to_string(portNumber); }

// A lone "/" is not taken as a device path.
bool IsDevicePathText(const std::string& text) { return text.size() > 1 && text[0] == '/'; }

bool IsNetworkPortText(const std::string& text) { return text.find("://") != std::string::npos; }

namespace {

// The host of "HOST:PORT" or "[IPv6]:PORT", and where its port number's
// colon is (npos when there is none); false with the problem said.
bool SplitHost(const std::string& rest, std::string& host, size_t& colon, std::string& problem) {
  colon = std::string::npos;
  // For "[::1]:80", close is 4, host is "::1" and colon is 5.
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      problem = "an IPv6 address without its closing ']'";
      return false;
    }
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] != ':') {
      problem = "text after the IPv6 address";
      return false;
    }
    // "[::1]" with nothing after it leaves colon at npos, and the caller reports that no port
    // number follows.
    if (close + 1 < rest.size()) colon = close + 1;
    return true;
  }
  // With no colon, substr(0, npos) takes the whole text as host. An unbracketed "::1:80" gives
  // host "::1", which the colon check rejects.
  colon = rest.rfind(':');
  host = rest.substr(0, colon);
  if (host.find_first_of(":/[]@ ") != std::string::npos) {
    problem = "'" + host + "' is no host name or address (an IPv6 address goes in brackets)";
    return false;
  }
  return true;
}

bool PortNumber(const std::string& number, uint16_t& port, std::string& problem) {
  // Five digits at most keeps stoul within range; empty text or a non-digit leaves value at 0, and
  // the range check rejects both.
  const bool digits = !number.empty() && number.size() <= 5 && number.find_first_not_of("0123456789") == std::string::npos;
  const unsigned long value = digits ? std::stoul(number) : 0;
  if (value == 0 || value > 65535) {
    problem = "the port number '" + number + "' is not one from 1 to 65535";
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

std::optional<TNetworkPort> ParseNetworkPort(const std::string& text, std::string& problem) {
  const size_t schemeEnd = text.find("://");
  const std::string scheme = text.substr(0, schemeEnd);
  TNetworkPort port;
  if (schemeEnd != std::string::npos && (scheme == "rfc2217" || scheme == "tcp")) {
    port.Scheme = scheme == "tcp" ? nsTcp : nsRfc2217;
  } else {
    problem = (schemeEnd == std::string::npos ? std::string("no scheme") : "unknown scheme '" + scheme + "'") +
              ": rfc2217://HOST:PORT or tcp://HOST:PORT";
    return std::nullopt;
  }
  const std::string rest = text.substr(schemeEnd + 3);
  size_t colon = std::string::npos;
  if (!SplitHost(rest, port.Host, colon, problem)) return std::nullopt;
  if (port.Host.empty()) {
    problem = "no host";
    return std::nullopt;
  }
  if (colon == std::string::npos || colon + 1 >= rest.size()) {
    problem = "no port number after the host";
    return std::nullopt;
  }
  if (!PortNumber(rest.substr(colon + 1), port.Port, problem)) return std::nullopt;
  return port;
}

bool SpeedSetByServer(const std::string& text) {
  std::string problem;
  // Text without "://" is never parsed, so a local port always gives false.
  const std::optional<TNetworkPort> port = IsNetworkPortText(text) ? ParseNetworkPort(text, problem) : std::nullopt;
  return port && port->Scheme == nsTcp;
}

std::string PortDiagnostic(const std::string& port, const TPortError& error, TPortNaming naming) {
  switch (error.Fault) {
    case pfBadName:
      if (IsNetworkPortText(port)) return port + " is no network port: " + error.Text;
      return port + (naming == pnComNumber ? " is no port name: COM and a number, such as COM3"
                                           : " is no port name: a device path, such as /dev/ttyUSB0");
    case pfBusy: return port + " is busy: another program holds it";
    case pfNotSerial:
      // A server's refusal says how to set the server up; a local device's
      // reason (an ioctl refused) says nothing more than the line itself.
      return port + " is not a serial port" +
             (IsNetworkPortText(port) && !error.Text.empty() ? ": " + error.Text : std::string());
    case pfSettings: return port + " refused the line settings: " + error.Text;
    case pfDenied:
      // Device paths are Linux's and the BSDs': serial lines there belong to a group.
      return "cannot open " + port + ": " + error.Text +
             (naming == pnDevicePath ? " (on Linux, add the user to the dialout group)" : "");
    // pfMissing, pfOther and pfNone all end here; the system's words are added only when there are
    // some.
    default: return "cannot open " + port + (error.Text.empty() ? std::string() : ": " + error.Text);
  }
}

}  // namespace kelvo
