#pragma once
// How a port text names a device. On Windows a port is "COM" and a number,
// opened as "\\.\COM<n>"; on POSIX systems a port is its device path.
#include <cstdint>
#include <optional>
#include <string>

namespace kelvo {

enum TPortNaming : uint8_t {
  pnComNumber,  // "COM" followed by a number
  pnDevicePath, // an absolute device path
};

// The number of a "COM<n>" text (exactly "COM", case included, then
// TextToIntDef of the rest with default 0); nothing when the text does not
// start with "COM". 0 means no port.
std::optional<int32_t> ComPortNumber(const std::string& text);

// "\\.\COM" followed by the number in decimal, for every number.
std::string ComDevicePath(int32_t portNumber);

// A POSIX port text is usable when it is an absolute path.
bool IsDevicePathText(const std::string& text);

// A port behind a network server, named "rfc2217://HOST:PORT" (Telnet with
// the Com Port Control option: the tool sets the server's line) or
// "tcp://HOST:PORT" (the bytes as they are, at whatever speed the server's
// line runs). HOST is a name, an IPv4 address or a bracketed IPv6 address.
enum TNetworkScheme : uint8_t { nsRfc2217, nsTcp };

struct TNetworkPort {
  TNetworkScheme Scheme = nsRfc2217;
  std::string Host;  // without the brackets of an IPv6 address
  uint16_t Port = 0;
};

// Whether text is meant as a network port: it names a scheme ("...://").
bool IsNetworkPortText(const std::string& text);

// The network port text names; nothing, with what is wrong in problem, when
// it names none (an unknown scheme, no host, no port number, port 0 or above
// 65535).
std::optional<TNetworkPort> ParseNetworkPort(const std::string& text, std::string& problem);

// A port whose line speed the tool cannot set: a raw tcp:// connection runs
// at whatever speed its server's line is set to.
bool SpeedSetByServer(const std::string& text);

struct TPortError;

// What keeps port from being opened or set up, in words, with what a user
// can do about it where there is something ("cannot open /dev/ttyUSB0:
// Permission denied (on Linux, add the user to the dialout group)").
std::string PortDiagnostic(const std::string& port, const TPortError& error, TPortNaming naming);

}  // namespace kelvo
