// A station's page server with real sockets on the loopback: the page, its
// state and its events, read only; a viewer that comes back is given what it
// missed (or told it cannot be); hostile clients are let go while others are
// served.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "line/Events.h"
#include "line/StationState.h"
#include "serve/PageServer.h"

namespace kelvo::serve {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What comes back for request within ms (until the server closes, or the
// time is up).
std::string Exchange(uint16_t port, const std::string& request, int ms = 2000) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A server that refuses a request may close before it is all written.
  boost::system::error_code unwritten;
  asio::write(socket, asio::buffer(request), unwritten);
  std::string got;
  std::array<char, 4096> chunk{};
  std::function<void(boost::system::error_code, size_t)> read = [&](boost::system::error_code ec, size_t n) {
    got.append(chunk.data(), n);
    if (!ec) socket.async_read_some(asio::buffer(chunk), read);
  };
  socket.async_read_some(asio::buffer(chunk), read);
  io.run_for(std::chrono::milliseconds(ms));
  return got;
}

std::string Get(uint16_t port, const std::string& path, const std::string& more = "", const char* method = "GET",
                int ms = 2000) {
  return Exchange(port,
                  std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n" + more + "\r\n",
                  ms);
}

std::string Body(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// A board come on a port (built member by member: a braced temporary inside
// the variant is more than one compiler can follow).
line::TBoardCame Came(const std::string& port, size_t index, unsigned board, const std::string& identity = "") {
  line::TBoardCame came;
  came.At.Port = port;
  came.At.Index = index;
  came.At.Board = board;
  came.Identity = identity;
  return came;
}

struct TStation {
  explicit TStation(size_t keep = 10000, TServeOptions options = {})
      : State(keep), Content(State), Server(Content, Options(options)) {
    Events.Add(State);
    std::string reason;
    EXPECT_TRUE(Server.Start(reason)) << reason;
  }
  static TServeOptions Options(TServeOptions options) {
    options.Listen = {"127.0.0.1", 0};
    return options;
  }
  void Started() {
    line::TStationStarted started;
    started.Ports = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    started.Command = "upgrade";
    started.File = "fw.fw";
    started.Station = "line-3";
    Events.Emit(started);
  }
  line::TStationState State;
  TStationContent Content;
  TPageServer Server;
  line::TEventStream Events;
};

TEST(PageServer, ServesThePageItsStateAndItsEventsReadOnly) {
  TStation station;
  station.Started();
  station.Events.Emit(Came("/dev/ttyUSB1", 1, 1, "PCB-7"));
  line::TRunEnded failed;
  failed.At = {"/dev/ttyUSB1", 1, 1};
  failed.Result = orTransferError;
  failed.Exit = 7;
  failed.Identity = "PCB-7";
  failed.Diagnostic = "the transfer to /dev/ttyUSB1 failed: Page number error.";
  station.Events.Emit(failed);
  const uint16_t port = station.Server.Port();

  const std::string page = Get(port, "/");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.find("<title>kelvo station</title>"), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos) << "nothing fetched from elsewhere";
  EXPECT_EQ(page.find("Access-Control-Allow-Origin"), std::string::npos) << "no CORS";

  const nlohmann::json state = nlohmann::json::parse(Body(Get(port, "/api/state")));
  EXPECT_EQ(state["station"], "line-3");
  EXPECT_TRUE(state["running"].get<bool>());
  ASSERT_EQ(state["ports"].size(), 2u);
  EXPECT_EQ(state["ports"][1]["state"], "failed");
  EXPECT_EQ(state["ports"][1]["identity"], "PCB-7");
  EXPECT_EQ(state["totals"]["boards"], 1);
  EXPECT_EQ(state["totals"]["failed"], 1);
  ASSERT_EQ(state["failures"].size(), 1u);
  EXPECT_EQ(state["failures"][0]["reason"], failed.Diagnostic);

  const std::string head = Get(port, "/", "", "HEAD");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(StationPage().size())), std::string::npos) << head;
  EXPECT_TRUE(Body(head).empty());

  const std::string post = Get(port, "/api/state", "Content-Length: 0\r\n", "POST");
  EXPECT_EQ(post.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << post;
  EXPECT_NE(post.find("Allow: GET, HEAD"), std::string::npos);
  const std::string foreign =
      Exchange(port, "GET /api/state HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(foreign.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0u) << foreign;
  EXPECT_EQ(foreign.find("line-3"), std::string::npos) << "nothing of the station's";
  EXPECT_EQ(Get(port, "/etc/passwd").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
}

// A viewer that comes back names the last event it had: it is given those
// after it that are still kept, told how many are not, and then the new ones
// as they come. A number past the newest (a station started again) gives it
// all that is kept.
TEST(PageServer, AViewerThatComesBackIsGivenWhatIsKeptAndToldWhatIsNot) {
  TStation station(5);
  station.Started();
  for (unsigned board = 1; board <= 11; ++board) station.Events.Emit(Came("/dev/ttyUSB0", 0, board));
  const uint16_t port = station.Server.Port();
  const std::string resumed = Get(port, "/api/events", "Last-Event-ID: 3\r\n", "GET", 500);
  EXPECT_NE(resumed.find("Content-Type: text/event-stream"), std::string::npos) << resumed.substr(0, 300);
  EXPECT_NE(resumed.find("event: missed\ndata: {\"missed\":4}\n\n"), std::string::npos) << "events 4 to 7";
  for (int seq = 8; seq <= 12; ++seq) EXPECT_NE(resumed.find("id: " + std::to_string(seq) + "\n"), std::string::npos);
  EXPECT_EQ(resumed.find("id: 7\n"), std::string::npos);

  const std::string fresh = Get(port, "/api/events", "Last-Event-ID: 999\r\n", "GET", 500);
  EXPECT_NE(fresh.find("id: 8\n"), std::string::npos) << "all that is kept";
  EXPECT_EQ(fresh.find("event: missed"), std::string::npos);

  // Live: one that is following gets each new event once.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nLast-Event-ID: 12\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string got;
  std::array<char, 4096> chunk{};
  std::function<void(boost::system::error_code, size_t)> read = [&](boost::system::error_code ec, size_t n) {
    got.append(chunk.data(), n);
    if (!ec && got.find("id: 13\n") == std::string::npos) socket.async_read_some(asio::buffer(chunk), read);
  };
  socket.async_read_some(asio::buffer(chunk), read);
  io.run_for(std::chrono::milliseconds(200));
  station.Events.Emit(Came("/dev/ttyUSB0", 0, 12, "PCB-12"));
  io.restart();
  io.run_for(std::chrono::milliseconds(2000));
  EXPECT_NE(got.find("id: 13\ndata: {\"event\":\"board\""), std::string::npos) << got;
  EXPECT_EQ(got.find("id: 12\n"), std::string::npos) << "nothing it had";
}

// A request line of 1 MB is refused, a head that never ends is let go, and
// 200 viewers that never read are dropped once their bound is passed: the
// station's events go on, and another viewer is served meanwhile.
TEST(PageServer, HostileClientsAreLetGoAndOthersServed) {
  TServeOptions options;
  options.HeadMs = 300;
  options.ViewerBytes = 64 * 1024;
  TStation station(10000, options);
  station.Started();
  const uint16_t port = station.Server.Port();
  const std::string huge = Exchange(port, "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(huge.empty() || huge.rfind("HTTP/1.1 431", 0) == 0) << huge.substr(0, 100);

  asio::io_context io;
  tcp::socket endless(io);
  endless.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(endless, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")));
  boost::system::error_code ended;
  std::array<char, 16> byte{};
  endless.async_read_some(asio::buffer(byte), [&](boost::system::error_code ec, size_t) { ended = ec; });
  io.run_for(std::chrono::milliseconds(3000));
  EXPECT_TRUE(ended) << "let go after its bound";

  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 200; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(*socket, asio::buffer("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
    idle.push_back(std::move(socket));
  }
  line::TLogged logged;
  logged.At = {"/dev/ttyUSB0", 0, 1};
  logged.Line = std::string(2000, 'x');
  for (int i = 0; i < 3000; ++i) station.Events.Emit(logged);
  const std::string state = Get(port, "/api/state");
  EXPECT_EQ(state.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "served while 200 viewers do not read";
  EXPECT_EQ(nlohmann::json::parse(Body(state))["seq"], 3001);
}

}  // namespace
}  // namespace kelvo::serve
