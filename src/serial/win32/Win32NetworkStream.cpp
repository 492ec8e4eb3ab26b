// TCP connections through Winsock: non-blocking sockets, with select for
// every wait, so that a connect, a wait for bytes and a send are all bounded.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>

#include "base/win32/Handle.h"
#include "base/win32/Socket.h"
#include "serial/NetworkStream.h"

namespace kelvo {

namespace {

// SIO_TCP_SET_ACK_FREQUENCY (Windows 8 and later), which MinGW's headers lack.
constexpr DWORD SioTcpSetAckFrequency = _WSAIOW(IOC_VENDOR, 23);

// Splits milliseconds for select: 1500 gives 1 s and 500000 µs.
timeval Timeval(uint32_t ms) {
  timeval t{};
  t.tv_sec = static_cast<long>(ms / 1000);
  t.tv_usec = static_cast<long>(ms % 1000) * 1000;
  return t;
}

// The system's resolver; it may block as long as the resolver takes.
bool LookUpAddresses(const std::string& host, uint16_t port, bool numericOnly, std::vector<TSocketAddress>& found,
                  std::string& reason) {
  // Winsock must be started before getaddrinfo; the text of the startup error becomes the reason.
  if (const int started = StartWinsock(); started != 0) {
    reason = Win32ErrorText(static_cast<unsigned long>(started));
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICSERV applies because the port is always passed as its decimal text; numericOnly adds
  // AI_NUMERICHOST, so a name is refused instead of looked up.
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  // On Windows, getaddrinfo returns a Winsock error code, which Win32ErrorText turns into text.
  if (const int result = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); result != 0) {
    reason = Win32ErrorText(static_cast<unsigned long>(result));
    return false;
  }
  // Each address is copied as raw sockaddr bytes together with its family, type and protocol, so
  // the list outlives freeaddrinfo. found is appended to, not cleared.
  for (const addrinfo* a = list; a; a = a->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(a->ai_addr);
    found.push_back({std::vector<uint8_t>(bytes, bytes + a->ai_addrlen), a->ai_family, a->ai_socktype, a->ai_protocol});
  }
  freeaddrinfo(list);
  return true;
}

// Uses two sockets: Pending holds a connect in progress and moves into Socket only once connected,
// so IsOpen is true only for a connected stream.
class TWin32NetworkStream : public TNetworkStream {
 public:
  TWin32NetworkStream() : TNetworkStream(LookUpAddresses) {}

  // Closes both sockets, so a connect still in progress is dropped as well.
  void Close() override {
    Pending.Close();
    Socket.Close();
  }
  void ShutdownSend() override { shutdown(Socket.Get(), SD_SEND); }
  bool IsOpen() const override { return Socket.IsOpen(); }

  // Returns the count of bytes read; 0 when nothing is waiting, since a non-blocking recv reports
  // WSAEWOULDBLOCK; and -1 when the server closed the connection or recv failed.
  int32_t Receive(uint8_t* buffer, uint32_t capacity) override {
    const int got = recv(Socket.Get(), reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
    if (got > 0) return got;
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return -1;  // closed by the server (0), or failed
  }

  void WaitReadable(uint32_t ms) override {
    fd_set read;
    FD_ZERO(&read);
    FD_SET(Socket.Get(), &read);
    timeval wait = Timeval(ms);
    // Winsock ignores select's first argument. The result is not looked at: the following Receive
    // finds out whether anything came.
    select(0, &read, nullptr, nullptr, &wait);
  }

  int32_t Send(const uint8_t* bytes, uint32_t count, uint32_t ms) override {
    // At most two tries: a send, and if the buffer is full, one wait of up to ms for room followed
    // by a second send. The result is the number of bytes accepted, possibly fewer than count; 0
    // means there was still no room, and -1 means an error.
    for (int round = 0; round < 2; ++round) {
      const int n = send(Socket.Get(), reinterpret_cast<const char*>(bytes), static_cast<int>(count), 0);
      if (n != SOCKET_ERROR) return n;
      if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
      if (round == 0) {
        fd_set write;
        FD_ZERO(&write);
        FD_SET(Socket.Get(), &write);
        timeval wait = Timeval(ms);
        select(0, nullptr, &write, nullptr, &wait);
      }
    }
    return 0;
  }

 protected:
  // ctConnected when connect completes at once, ctPending while the non-blocking connect is under
  // way, and otherwise ctFailed with the error. On failure Pending is closed so that the next
  // address starts clean.
  TConnectStep BeginConnect(const TSocketAddress& address, int& error) override {
    Pending.Reset(socket(address.Family, address.Type, address.Protocol));
    u_long nonBlocking = 1;
    if (!Pending.IsOpen() || ioctlsocket(Pending.Get(), FIONBIO, &nonBlocking) != 0) {
      // WSAGetLastError covers both a failed socket call and a failed ioctlsocket call.
      error = WSAGetLastError();
      Pending.Close();
      return ctFailed;
    }
    if (connect(Pending.Get(), reinterpret_cast<const sockaddr*>(address.Bytes.data()),
                static_cast<int>(address.Bytes.size())) == 0)
      return Connected();
    if (WSAGetLastError() == WSAEWOULDBLOCK) return ctPending;
    error = WSAGetLastError();
    Pending.Close();
    return ctFailed;
  }

  TConnectStep AwaitConnect(uint32_t ms, int& error) override {
    // Winsock reports a failed non-blocking connect in the exception set rather than as writable,
    // which is why both sets are watched.
    fd_set write, failed;
    FD_ZERO(&write);
    FD_ZERO(&failed);
    FD_SET(Pending.Get(), &write);
    FD_SET(Pending.Get(), &failed);
    timeval wait = Timeval(ms);
    // A time-out or a select error leaves the connect pending, for the caller to wait again or
    // abandon.
    if (select(0, nullptr, &write, &failed, &wait) <= 0) return ctPending;
    int result = 0;
    int size = sizeof result;
    if (getsockopt(Pending.Get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) != 0)
      result = WSAGetLastError();
    // Present only in the failure set while SO_ERROR reads 0: counted as refused, so a failure is
    // never mistaken for a connection.
    if (result == 0 && !FD_ISSET(Pending.Get(), &write)) result = WSAECONNREFUSED;
    if (result == 0) return Connected();
    error = result;
    Pending.Close();
    return ctFailed;
  }

  void AbandonConnect() override { Pending.Close(); }
  // The errors that come from the far side or from the route, as distinct from local failures such
  // as running out of sockets.
  bool NobodyThere(int error) const override {
    return error == WSAECONNREFUSED || error == WSAETIMEDOUT || error == WSAEHOSTUNREACH ||
           error == WSAENETUNREACH || error == WSAECONNRESET;
  }
  std::string ErrorText(int error) const override { return Win32ErrorText(static_cast<unsigned long>(error)); }

 private:
  TConnectStep Connected() {
    // Each frame goes out at once, not held back to gather more.
    const BOOL on = TRUE;
    setsockopt(Pending.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // What arrives is acknowledged at once, not 200 ms later, where the
    // system lets a socket ask for it: a server that holds small writes
    // until the last is acknowledged would otherwise hold a reply that long.
    DWORD everySegment = 1, returned = 0;
    // The result is ignored: where the system does not support the option, the socket keeps the
    // default acknowledgement delay.
    WSAIoctl(Pending.Get(), SioTcpSetAckFrequency, &everySegment, sizeof everySegment, nullptr, 0, &returned, nullptr,
             nullptr);
    // The socket moves out of Pending only after both options are set.
    Socket.Reset(Pending.Release());
    return ctConnected;
  }

  TSocket Socket, Pending;
};

}  // namespace

// Each call gives a new stream with no socket open.
std::unique_ptr<TNetworkStream> CreateSystemNetworkStream() { return std::make_unique<TWin32NetworkStream>(); }

// The same resolver the streams use, for callers that look up addresses on their own.
TLookup SystemLookup() { return LookUpAddresses; }

}  // namespace kelvo
