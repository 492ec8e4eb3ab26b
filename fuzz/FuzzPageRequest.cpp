// A station page's request path fed any bytes, as a viewer (or anyone on the
// network) may send them: the head parsed within its bound as the server
// parses it, then judged (method, Host, path) and its Last-Event-ID read; and
// the bytes as a --serve address. No crash; a method but GET and HEAD is
// never served, nor a Host that is not the address served or a name given.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serve/Request.h"

using namespace kelvo::serve;
namespace beast = boost::beast;
namespace http = beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TListen listen;
  std::string reason;
  if (ParseListen(bytes, listen, reason) && bytes.find(':') == std::string::npos) std::abort();
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  parser.body_limit(0);
  parser.eager(true);
  beast::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  if (!parser.is_header_done()) return 0;
  const auto& request = parser.get();
  const std::string method(request.method_string()), target(request.target()), host(request[http::field::host]);
  const TServed served{"127.0.0.1", 8080, {"line-3"}};
  const TRoute route = Route(method, target, host, served);
  if (method != "GET" && method != "HEAD" && route != rtMethod) std::abort();
  // Served only under the address, localhost (on the loopback) or the name
  // given, in any case, with this port or none.
  if (route != rtMethod && route != rtHost) {
    std::string name = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "127.0.0.1" && name != "localhost" && name != "line-3") std::abort();
  }
  (void)LastEventId(std::string(request["Last-Event-ID"]));
  return 0;
}
