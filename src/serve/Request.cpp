/*
 * Turns the --serve text into an address and port, and sorts each request into a route by method,
 * Host and path, working on strings alone with no socket involved.
 */
#include "serve/Request.h"

#include <algorithm>
#include <cctype>

#include "base/Text.h"

namespace kelvo::serve {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// host:port (a bracketed IPv6 address, or a name) split; false when the
// port is there and no number.
bool SplitHost(const std::string& text, std::string& host, std::string& port) {
  port.clear();
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 == text.size()) return true;
    if (text[close + 1] != ':') return false;
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) port = text.substr(colon + 1);
  }
  return port.empty() || std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool Loopback(const std::string& address) { return address == "::1" || address.rfind("127.", 0) == 0; }

}  // namespace

bool ParseListen(const std::string& text, TListen& listen, std::string& reason) {
  std::string host, port;
  uint64_t number = 0;
  if (text.find(':') == std::string::npos || !SplitHost(text, host, port) || port.empty() ||
      !ParseNumber(port, number) || number > 65535) {
    reason = "--serve takes ADDRESS:PORT (127.0.0.1:8080, or :8080 for every address), not '" + text + "'";
    return false;
  }
  listen.Host = host;
  listen.Port = static_cast<uint16_t>(number);
  return true;
}

TRoute Route(const std::string& method, const std::string& target, const std::string& host, const TServed& served) {
  // The method is judged before the Host, so a POST with a foreign Host still gets rtMethod.
  if (method != "GET" && method != "HEAD") return rtMethod;
  std::string name, port;
  if (host.empty() || !SplitHost(Lower(host), name, port)) return rtHost;
  // The port is compared with the served port's decimal text, so "host:08080" fails against 8080.
  if (!port.empty() && port != std::to_string(served.Port)) return rtHost;
  const bool known = name == Lower(served.Address) || (Loopback(served.Address) && name == "localhost") ||
                     std::any_of(served.Names.begin(), served.Names.end(),
                                 [&name](const std::string& n) { return Lower(n) == name; });
  if (!known) return rtHost;
  const std::string path = target.substr(0, target.find('?'));
  if (path == "/") return rtPage;
  // This is tested before the /api/ prefix, so the events path never becomes rtApi; "/index.html"
  // falls through to rtNotFound.
  if (path == "/api/events") return rtEvents;
  if (path.rfind("/api/", 0) == 0) return rtApi;
  return rtNotFound;
}

uint64_t LastEventId(const std::string& text) {
  uint64_t value = 0;
  return ParseNumber(text, value) ? value : 0;
}

}  // namespace kelvo::serve
