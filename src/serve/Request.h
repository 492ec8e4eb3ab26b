#pragma once
// What a station's page server makes of a request, before anything is
// served: the method, the Host it names (a page is read only by those who
// reach it by the address served or a name it was given: DNS rebinding is
// refused), and the path. Kept apart from the sockets so that it is tested
// and fuzzed as it stands.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::serve {

// The page, one of its API's JSON objects (/api/...), its events, or none.
enum TRoute : uint8_t { rtPage, rtApi, rtEvents, rtNotFound, rtMethod, rtHost };

// Where the server listens: "127.0.0.1:8080", "[::1]:8080", or ":8080" for
// every address (port 0: one the system chooses); false with the reason for
// anything else.
struct TListen {
  std::string Host;  // "" for every address
  uint16_t Port = 0;
};
bool ParseListen(const std::string& text, TListen& listen, std::string& reason);

// Who may be named in Host: the address a request came in on (its text,
// "127.0.0.1" or "::1", and its port), and the names the station was given.
struct TServed {
  std::string Address;
  uint16_t Port = 0;
  std::vector<std::string> Names;
};

// The route a request takes: rtMethod (405) for any method but GET and
// HEAD, rtHost (421) for a Host that is not the address served (or, on the
// loopback, "localhost") nor a name given, with or without the port.
TRoute Route(const std::string& method, const std::string& target, const std::string& host, const TServed& served);

// The number a reconnecting viewer's Last-Event-ID names; 0 for none or
// anything that is not a number.
uint64_t LastEventId(const std::string& text);

}  // namespace kelvo::serve
