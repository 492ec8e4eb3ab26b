// What the page server makes of a request before it serves anything: the
// address it listens on, the method, the Host (a foreign one is refused:
// DNS rebinding), the path, a reconnecting viewer's last event.
#include <gtest/gtest.h>

#include "serve/Request.h"

namespace kelvo::serve {
namespace {

// Each row either parses to its host and port or is refused. An empty host (":8080") is accepted,
// port 0 is accepted, and 65536 is refused because it does not fit the uint16_t port. A bracketed
// IPv6 address comes back without its brackets.
TEST(PageRequest, ListenAddressesAreReadOrRefused) {
  struct TCase {
    const char* Text;
    bool Good;
    const char* Host;
    uint16_t Port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {":8080", true, "", 8080},
      {"[::1]:8081", true, "::1", 8081},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"8080", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:80a", false, "", 0},
      {"[::1:8080", false, "", 0},
      {"", false, "", 0},
  };
  for (const TCase& c : cases) {
    TListen listen;
    std::string reason;
    // Streaming c.Text into the failure names the row that broke, since every row runs through
    // this one loop.
    EXPECT_EQ(ParseListen(c.Text, listen, reason), c.Good) << c.Text;
    if (!c.Good) {
      // Every refusal gives the same sentence, with only the quoted input changing. The reason
      // therefore never says which part was wrong, and a row cannot be told apart from another by
      // its wording.
      EXPECT_EQ(reason, std::string("--serve takes ADDRESS:PORT (127.0.0.1:8080, or :8080 for every address), not '") +
                            c.Text + "'");
      // On a refusal only the reason is checked; listen is not looked at.
      continue;
    }
    EXPECT_EQ(listen.Host, c.Host) << c.Text;
    EXPECT_EQ(listen.Port, c.Port) << c.Text;
  }
}

// The Host name matches without regard to case ("LOCALHOST", "Line-3.Plant"). A port may be left
// out, but one that is given must equal the served port, so 9090 gives rtHost. The query string
// does not affect the route. localhost passes for the loopback address but not for 10.0.0.7. The
// method is judged before the Host: PUT with a foreign Host is rtMethod, not rtHost.
TEST(PageRequest, OnlyGetAndHeadUnderTheServedNames) {
  const TServed loopback{"127.0.0.1", 8080, {"line-3.plant"}};
  // No extra names here, so only the literal address and port are accepted.
  const TServed lan{"10.0.0.7", 8080, {}};
  const TServed v6{"::1", 8080, {}};
  struct TCase {
    const TServed& Served;
    const char *Method, *Target, *Host;
    TRoute Route;
  } cases[] = {
      {loopback, "GET", "/", "127.0.0.1:8080", rtPage},
      {loopback, "HEAD", "/api/state", "127.0.0.1:8080", rtApi},
      {loopback, "GET", "/api/events?x=1", "127.0.0.1", rtEvents},
      {loopback, "GET", "/", "LOCALHOST:8080", rtPage},
      {loopback, "GET", "/", "line-3.plant:8080", rtPage},
      {loopback, "GET", "/", "Line-3.Plant", rtPage},
      {loopback, "GET", "/nothing", "127.0.0.1:8080", rtNotFound},
      {loopback, "GET", "/", "127.0.0.1:9090", rtHost},
      {loopback, "GET", "/", "evil.example:8080", rtHost},
      {loopback, "GET", "/", "", rtHost},
      {loopback, "GET", "/", "127.0.0.1:80x", rtHost},
      {lan, "GET", "/", "localhost:8080", rtHost},
      {lan, "GET", "/", "10.0.0.7:8080", rtPage},
      {v6, "GET", "/", "[::1]:8080", rtPage},
      {v6, "GET", "/", "[::1", rtHost},
      {loopback, "POST", "/api/state", "127.0.0.1:8080", rtMethod},
      {loopback, "PUT", "/", "evil.example", rtMethod},
      {loopback, "OPTIONS", "/", "127.0.0.1:8080", rtMethod},
  };
  // Each failure prints the method, target and Host of its row.
  for (const TCase& c : cases)
    EXPECT_EQ(Route(c.Method, c.Target, c.Host, c.Served), c.Route) << c.Method << " " << c.Target << " Host " << c.Host;
}

// A value that is not a plain non-negative decimal, or that overflows, gives 0, the same as having
// no header at all.
TEST(PageRequest, LastEventIdIsANumberOrNone) {
  EXPECT_EQ(LastEventId("42"), 42u);
  EXPECT_EQ(LastEventId(""), 0u);
  EXPECT_EQ(LastEventId("-1"), 0u);
  EXPECT_EQ(LastEventId("12abc"), 0u);
  EXPECT_EQ(LastEventId("99999999999999999999999"), 0u);
}

}  // namespace
}  // namespace kelvo::serve
