// TCP connections through the POSIX sockets: non-blocking, with poll for
// every wait, so that a connect, a wait for bytes and a send are all bounded.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/SystemError.h"
#include "base/posix/Descriptor.h"
#include "serial/NetworkStream.h"

namespace kelvo {

namespace {

// The system's resolver; it may block as long as the resolver takes.
bool LookUpAddresses(const std::string& host, uint16_t port, bool numericOnly, std::vector<TSocketAddress>& found,
                  std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  const int result = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (result != 0) {
    reason = result == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(result));
    return false;
  }
  for (const addrinfo* a = list; a; a = a->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(a->ai_addr);
    found.push_back({std::vector<uint8_t>(bytes, bytes + a->ai_addrlen), a->ai_family, a->ai_socktype, a->ai_protocol});
  }
  freeaddrinfo(list);
  return true;
}

class TPosixNetworkStream : public TNetworkStream {
 public:
  TPosixNetworkStream() : TNetworkStream(LookUpAddresses) {}

  void Close() override {
    Pending.Close();
    Socket.Close();
  }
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

 protected:
  TConnectStep BeginConnect(const TSocketAddress& address, int& error) override {
    Pending.Reset(socket(address.Family, address.Type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.Protocol));
    if (!Pending.IsOpen()) {
      error = errno;
      return ctFailed;
    }
    if (connect(Pending.Get(), reinterpret_cast<const sockaddr*>(address.Bytes.data()),
                static_cast<socklen_t>(address.Bytes.size())) == 0)
      return Connected();
    if (errno == EINPROGRESS) return ctPending;
    error = errno;
    Pending.Close();
    return ctFailed;
  }

  TConnectStep AwaitConnect(uint32_t ms, int& error) override {
    pollfd p{Pending.Get(), POLLOUT, 0};
    // Nothing yet, or a signal came: still under way.
    if (poll(&p, 1, static_cast<int>(ms)) <= 0) return ctPending;
    int result = 0;
    socklen_t size = sizeof result;
    if (getsockopt(Pending.Get(), SOL_SOCKET, SO_ERROR, &result, &size) != 0) result = errno;
    if (result == 0) return Connected();
    error = result;
    Pending.Close();
    return ctFailed;
  }

  void AbandonConnect() override { Pending.Close(); }
  bool NobodyThere(int error) const override {
    return error == ECONNREFUSED || error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH ||
           error == ECONNRESET;
  }
  std::string ErrorText(int error) const override { return ErrnoText(error); }

 private:
  TConnectStep Connected() {
    // Each frame goes out at once, not held back to gather more.
    const int on = 1;
    setsockopt(Pending.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Socket.Reset(Pending.Release());
    AckAtOnce();
    return ctConnected;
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

  TDescriptor Socket, Pending;
};

}  // namespace

std::unique_ptr<TNetworkStream> CreateSystemNetworkStream() { return std::make_unique<TPosixNetworkStream>(); }

TLookup SystemLookup() { return LookUpAddresses; }

}  // namespace kelvo
