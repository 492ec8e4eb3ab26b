/*
 * Serves one content's page and JSON API over HTTP with Boost.Asio and Beast, and, when the
 * content has station state, a stream of its lines as server-sent events. A single thread runs the
 * loop: accepting, reading, writing and every change to the set of sessions happen there. API
 * answers are computed on a pool of two threads and posted back onto the loop. Station lines come
 * in through the Follow callback, are posted onto the loop and offered to each session that
 * streams. Stop posts the shutdown onto the loop, then joins its thread and the pool.
 */
#include "serve/PageServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <deque>
#include <set>
#include <thread>

#include "base/Text.h"

namespace kelvo::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request's head is at most HeadLimit bytes (a longer one is refused).
constexpr size_t HeadLimit = 8192;
// Lines a viewer that catches up is given at a time.
constexpr size_t CatchUp = 256;

class TSession;

}  // namespace

class TPageServer::TImpl {
 public:
  // State is taken from the content once; null means the events route answers 404.
  TImpl(TContent& content, TServeOptions options)
      : Content(content), State(content.Events()), Options(std::move(options)), Acceptor(Io) {}

  bool Start(std::string& reason);
  void Stop();
  void Accept();
  // A new line of the station's, on the loop's thread: offered to each
  // viewer that follows the events.
  void Offer(uint64_t seq, const std::string& line);

  TContent& Content;
  line::TStationState* State;  // the events followed, if any
  TServeOptions Options;
  asio::io_context Io;
  asio::thread_pool Workers{2};  // the API's answers
  tcp::acceptor Acceptor;
  std::thread Thread;
  // Touched only on the loop's thread, so it takes no lock; it holds the reference that keeps an
  // idle session alive.
  std::set<std::shared_ptr<TSession>> Sessions;  // the loop's thread's only
  uint16_t Bound = 0;
};

namespace {

// For seq 42 and line {"a":1} this gives "id: 42", "data: {"a":1}" and a blank line; the browser
// sends that id back as Last-Event-ID when it reconnects.
std::string EventText(uint64_t seq, const std::string& line) {
  return "id: " + std::to_string(seq) + "\ndata: " + line + "\n\n";
}

// One connection: requests read one after another; one that asks for the
// events becomes a stream of them until the viewer goes or falls behind.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(tcp::socket socket, TPageServer::TImpl& server) : Stream(std::move(socket)), Server(server) {}

  void Start() { Read(); }

  // Idempotent through Ended. Its callers hold their own reference (a handler's self or a copy of
  // the set), so the session outlives its erase here.
  void End() {
    if (Ended) return;
    Ended = true;
    beast::error_code ignored;
    Stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    Stream.socket().close(ignored);
    Server.Sessions.erase(shared_from_this());
  }

  // Lines at or below Sent were given already; while the viewer still catches up (not Live), Step
  // reads new lines from the state itself.
  void Offer(uint64_t seq, const std::string& line) {
    if (!Streaming || !Live || seq <= Sent || Ended) return;
    Sent = seq;
    Enqueue(EventText(seq, line));
    Flush();
  }

 private:
  // A fresh parser for each request; with a body limit of zero, a request that carries a body
  // fails the read and the connection ends. The HeadMs timer ends a viewer that is slow to send
  // its head.
  void Read() {
    Parser.emplace();
    Parser->header_limit(HeadLimit);
    Parser->body_limit(0);
    Stream.expires_after(std::chrono::milliseconds(Server.Options.HeadMs));
    http::async_read(Stream, Buffer, *Parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->Got(ec); });
  }

  void Got(beast::error_code ec) {
    if (Ended) return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      Respond(http::status::request_header_fields_too_large, "text/plain", "The request's head is too long.\n", false);
      return;
    }
    if (ec) {
      End();
      return;
    }
    const auto& request = Parser->get();
    const std::string method(request.method_string());
    const std::string target(request.target());
    const std::string host(request[http::field::host]);
    beast::error_code local;
    const tcp::endpoint at = Stream.socket().local_endpoint(local);
    TServed served{at.address().to_string(), at.port(), Server.Options.Names};
    if (at.address().is_v6() && at.address().to_v6().is_v4_mapped())
      served.Address = asio::ip::make_address_v4(asio::ip::v4_mapped, at.address().to_v6()).to_string();
    Head = method == "HEAD";
    const bool keep = request.keep_alive();
    switch (Route(method, target, host, served)) {
      case rtMethod:
        Respond(http::status::method_not_allowed, "text/plain", "Only GET and HEAD: the page is read only.\n", keep);
        return;
      case rtHost:
        Respond(http::status::misdirected_request, "text/plain",
                "This station's page is not served under that name.\n", false);
        return;
      case rtNotFound: Respond(http::status::not_found, "text/plain", "Not found.\n", keep); return;
      case rtPage: Respond(http::status::ok, "text/html; charset=utf-8", Server.Content.Page(), keep); return;
      case rtApi: Answer(target, keep); return;
      case rtEvents:
        if (!Server.State) {
          Respond(http::status::not_found, "text/plain", "Not found.\n", keep);
          return;
        }
        Events(LastEventId(std::string(request["Last-Event-ID"])));
        return;
    }
  }

  // The API's JSON, asked on a worker thread and answered on the loop's.
  void Answer(const std::string& target, bool keep) {
    // Api may wait on the store, so it runs off the loop; the JSON travels in a shared_ptr to the
    // loop, and an answer for a session that ended meanwhile is dropped.
    asio::post(Server.Workers, [self = shared_from_this(), target, keep] {
      auto json = std::make_shared<std::string>();
      const bool found = self->Server.Content.Api(target, *json);
      asio::post(self->Server.Io, [self, json, found, keep] {
        if (self->Ended) return;
        if (found) self->Respond(http::status::ok, "application/json", *json, keep);
        else self->Respond(http::status::not_found, "text/plain", "Not found.\n", keep);
      });
    });
  }

  void Respond(http::status status, const char* type, const std::string& body, bool keep) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::content_type, type);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    response->set("Content-Security-Policy",
                  "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET, HEAD");
    response->keep_alive(keep);
    response->body() = body;
    response->prepare_payload();
    if (Head) response->body().clear();
    Stream.expires_after(std::chrono::milliseconds(Server.Options.HeadMs));
    auto self = shared_from_this();
    // A HEAD's answer has the length a GET's would have, and no body.
    if (Head) {
      // prepare_payload has already set Content-Length from the full body; the serializer and
      // response live in the handler's captures until the header is written.
      auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*response);
      http::async_write_header(Stream, *serializer, [self, response, serializer, keep](beast::error_code ec, size_t) {
        if (ec || !keep) return self->End();
        self->Read();
      });
      return;
    }
    http::async_write(Stream, *response, [self, response, keep](beast::error_code ec, size_t) {
      if (ec || !keep) return self->End();
      self->Read();
    });
  }

  // The events after last (what is still kept; the viewer told how many it
  // missed), then each new one as it comes.
  void Events(uint64_t last) {
    // A number past the newest is a station started again since: all it
    // keeps is new to the viewer.
    if (last > Server.State->Since(UINT64_MAX, 0).Last) last = 0;
    // One that never had any is given what is kept, and told nothing.
    ToldMissed = last == 0;
    // Sent starts at the viewer's last id, so both Step and Offer give only later lines. The
    // stream idles without end, so it has no timer; retry tells the browser to reconnect after 2
    // s.
    Streaming = true;
    Sent = last;
    Stream.expires_never();
    Enqueue("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 2000\n\n");
    if (Head) {
      Live = true;
      Closing = true;
      Flush();
      return;
    }
    Step();
  }

  // The next lines a viewer that catches up is given; live once none is left.
  void Step() {
    // Catch-up is paced by writes: Flush calls Step again once the queue drains. A viewer 600
    // behind gets 256, 256, then 88, and goes live on the short batch; with exactly 256 left, one
    // more empty Step makes it live.
    const line::TStationState::TSince since = Server.State->Since(Sent, CatchUp);
    if (since.Missed > 0 && !ToldMissed) {
      ToldMissed = true;
      Enqueue("event: missed\ndata: {\"missed\":" + std::to_string(since.Missed) + "}\n\n");
    }
    for (const auto& [seq, line] : since.Lines) {
      Enqueue(EventText(seq, line));
      Sent = seq;
    }
    if (since.Lines.size() < CatchUp) Live = true;
    Flush();
  }

  // What waits for the viewer, within its bound: a viewer that does not
  // read is let go, never waited for.
  void Enqueue(std::string text) {
    // Waiting counts queued bytes; past ViewerBytes the session ends rather than grow.
    Waiting += text.size();
    Queue.push_back(std::move(text));
    if (Waiting > Server.Options.ViewerBytes) End();
  }

  // One write at a time. The buffer points into Queue's front, which stays in the deque until its
  // write ends, and push_back on a deque keeps references to elements valid.
  void Flush() {
    if (Writing || Ended) return;
    if (Queue.empty()) {
      if (Closing) End();
      else if (!Live) Step();
      return;
    }
    Writing = true;
    asio::async_write(Stream, asio::buffer(Queue.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->Writing = false;
      if (ec || self->Ended) return self->End();
      self->Waiting -= self->Queue.front().size();
      self->Queue.pop_front();
      self->Flush();
    });
  }

  beast::tcp_stream Stream;
  TPageServer::TImpl& Server;
  beast::flat_buffer Buffer{HeadLimit * 2};
  std::optional<http::request_parser<http::empty_body>> Parser;
  std::deque<std::string> Queue;
  size_t Waiting = 0;
  uint64_t Sent = 0;
  bool Head = false, Streaming = false, Live = false, Writing = false, Ended = false, ToldMissed = false,
       Closing = false;
};

}  // namespace

bool TPageServer::TImpl::Start(std::string& reason) {
  beast::error_code ec;
  std::string host = Options.Listen.Host.empty() ? "0.0.0.0" : Options.Listen.Host;
  if (host == "localhost") host = "127.0.0.1";
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    reason = "--serve takes an address (127.0.0.1, ::1, or none for every address), not '" + host + "'";
    return false;
  }
  const tcp::endpoint endpoint(address, Options.Listen.Port);
  if (Acceptor.open(endpoint.protocol(), ec), ec) {
    reason = ec.message();
    return false;
  }
  Acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (Acceptor.bind(endpoint, ec), ec) {
    reason = "cannot listen on " + host + ":" + std::to_string(Options.Listen.Port) + ": " + ec.message();
    return false;
  }
  if (Acceptor.listen(asio::socket_base::max_listen_connections, ec), ec) {
    reason = ec.message();
    return false;
  }
  // With port 0 the system picks one; this is the port Port() reports.
  Bound = Acceptor.local_endpoint(ec).port();
  // The callback runs on the station's thread; posting a copy of the line keeps Sessions on the
  // loop's thread.
  if (State)
    State->Follow([this](uint64_t seq, const std::string& line) {
      asio::post(Io, [this, seq, line] { Offer(seq, line); });
    });
  // The first accept is queued before run starts, so the loop has work and does not return at
  // once.
  Accept();
  Thread = std::thread([this] { Io.run(); });
  return true;
}

void TPageServer::TImpl::Accept() {
  Acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor ends the cycle; any other error only re-arms it.
    if (ec == asio::error::operation_aborted || !Acceptor.is_open()) return;
    if (!ec) {
      // Past the Viewers limit a connection is closed without a word.
      if (Sessions.size() >= Options.Viewers) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        auto session = std::make_shared<TSession>(std::move(socket), *this);
        Sessions.insert(session);
        session->Start();
      }
    }
    Accept();
  });
}

void TPageServer::TImpl::Offer(uint64_t seq, const std::string& line) {
  // Copied first, since a session's Offer may end it and erase it from Sessions during the loop.
  const std::set<std::shared_ptr<TSession>> viewers = Sessions;
  for (const auto& viewer : viewers) viewer->Offer(seq, line);
}

void TPageServer::TImpl::Stop() {
  // After the join the thread is not joinable, so a second Stop, or one with no Start, returns
  // here.
  if (!Thread.joinable()) return;
  // Unfollowed first, so no new line is posted while the loop shuts down.
  if (State) State->Follow(nullptr);
  asio::post(Io, [this] {
    beast::error_code ignored;
    Acceptor.close(ignored);
    const std::set<std::shared_ptr<TSession>> viewers = Sessions;
    for (const auto& viewer : viewers) viewer->End();
    Io.stop();
  });
  Thread.join();
  // Waits for API calls in flight; their posts to the stopped loop never run.
  Workers.join();
}

TPageServer::TPageServer(TContent& content, TServeOptions options)
    : Impl(std::make_unique<TImpl>(content, std::move(options))) {}

const std::string& TStationContent::Page() const { return StationPage(); }

bool TStationContent::Api(const std::string& target, std::string& json) {
  // The query is ignored: "/api/state?x=1" is the state; any other target is a 404.
  if (target.substr(0, target.find('?')) != "/api/state") return false;
  json = State.Json();
  return true;
}

TPageServer::~TPageServer() { Stop(); }

bool TPageServer::Start(std::string& reason) { return Impl->Start(reason); }
uint16_t TPageServer::Port() const { return Impl->Bound; }
void TPageServer::Stop() { Impl->Stop(); }

}  // namespace kelvo::serve
