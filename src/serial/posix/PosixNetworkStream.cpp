// TCP connections through the POSIX sockets: non-blocking, with poll for
// every wait, so that a connect, a wait for bytes and a send are all bounded.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Clock.h"
#include "base/SystemError.h"
#include "base/posix/Descriptor.h"
#include "serial/NetworkStream.h"

namespace kelvo {

namespace {

// Nobody took the connection: the server is not (yet) there.
bool NobodyThere(int error) {
  return error == ECONNREFUSED || error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == ECONNRESET;
}

class TPosixNetworkStream : public TNetworkStream {
 public:
  bool Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, const TStopRequest* stop,
               TPortError& error) override {
    Socket.Close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0) {
      error = {pfOther, lookup == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(lookup))};
      return false;
    }
    const uint32_t start = SystemClock().TickMs();
    int last = ETIMEDOUT;
    for (const addrinfo* a = found; a && !Socket.IsOpen(); a = a->ai_next) {
      const uint32_t spent = SystemClock().TickMs() - start;
      if (spent >= timeoutMs || last == ECANCELED) break;
      last = ConnectTo(*a, timeoutMs - spent, stop);
    }
    freeaddrinfo(found);
    if (Socket.IsOpen()) return true;
    if (last == ECANCELED) {
      error = {pfOther, StoppedText};
      return false;
    }
    error = {NobodyThere(last) ? pfMissing : pfOther,
             last == ETIMEDOUT ? "no answer within " + std::to_string(timeoutMs / 1000) + " s" : ErrnoText(last)};
    return false;
  }

  void Close() override { Socket.Close(); }
  void ShutdownSend() override { shutdown(Socket.Get(), SHUT_WR); }
  bool IsOpen() const override { return Socket.IsOpen(); }

  int32_t Receive(uint8_t* buffer, uint32_t capacity) override {
    const ssize_t got = recv(Socket.Get(), buffer, capacity, MSG_DONTWAIT);
    if (got > 0) {
      AckAtOnce();
      return static_cast<int32_t>(got);
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;  // closed by the server (0), or failed
  }

  void WaitReadable(uint32_t ms) override {
    pollfd p{Socket.Get(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(ms));
  }

  int32_t Send(const uint8_t* bytes, uint32_t count, uint32_t ms) override {
    for (int round = 0; round < 2; ++round) {
      const ssize_t n = send(Socket.Get(), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<int32_t>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (round == 0) {
        pollfd p{Socket.Get(), POLLOUT, 0};
        poll(&p, 1, static_cast<int>(ms));
      }
    }
    return 0;
  }

 private:
  // The end of a connect under way: 0 when connected, or the reason it is not.
  static int AwaitConnected(int fd, uint32_t timeoutMs, const TStopRequest* stop) {
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    for (uint32_t waited = 0; ready == 0 && waited < timeoutMs; waited += ConnectSliceMs) {
      if (StopRequested(stop)) return ECANCELED;
      ready = poll(&p, 1, static_cast<int>(std::min(ConnectSliceMs, timeoutMs - waited)));
    }
    if (ready <= 0) return ETIMEDOUT;
    int result = 0;
    socklen_t size = sizeof result;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) return errno;
    return result;
  }

  // 0 when connected, or the reason it is not (ECANCELED: a stop request).
  int ConnectTo(const addrinfo& address, uint32_t timeoutMs, const TStopRequest* stop) {
    TDescriptor s(socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
    if (!s.IsOpen()) return errno;
    if (connect(s.Get(), address.ai_addr, address.ai_addrlen) != 0) {
      if (errno != EINPROGRESS) return errno;
      if (const int result = AwaitConnected(s.Get(), timeoutMs, stop); result != 0) return result;
    }
    // Each frame goes out at once, not held back to gather more.
    const int on = 1;
    setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Socket.Reset(s.Release());
    AckAtOnce();
    return 0;
  }

  // What arrives is acknowledged at once, not up to 40 ms later: a server
  // that holds small writes until the last is acknowledged (Nagle's
  // algorithm, ser2net's default) would otherwise hold a reply that long.
  // Linux clears this after a while, so it is set again after every read.
  void AckAtOnce() {
#ifdef TCP_QUICKACK
    const int on = 1;
    setsockopt(Socket.Get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
  }

  TDescriptor Socket;
};

}  // namespace

std::unique_ptr<TNetworkStream> CreateSystemNetworkStream() { return std::make_unique<TPosixNetworkStream>(); }

}  // namespace kelvo
