// TCP connections through Winsock: non-blocking sockets, with select for
// every wait, so that a connect, a wait for bytes and a send are all bounded.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>

#include "base/Clock.h"
#include "base/win32/Handle.h"
#include "base/win32/Socket.h"
#include "serial/NetworkStream.h"

namespace kelvo {

namespace {

bool NobodyThere(int error) {
  return error == WSAECONNREFUSED || error == WSAETIMEDOUT || error == WSAEHOSTUNREACH || error == WSAENETUNREACH ||
         error == WSAECONNRESET;
}

// SIO_TCP_SET_ACK_FREQUENCY (Windows 8 and later), which MinGW's headers lack.
constexpr DWORD SioTcpSetAckFrequency = _WSAIOW(IOC_VENDOR, 23);

timeval Timeval(uint32_t ms) {
  timeval t{};
  t.tv_sec = static_cast<long>(ms / 1000);
  t.tv_usec = static_cast<long>(ms % 1000) * 1000;
  return t;
}

class TWin32NetworkStream : public TNetworkStream {
 public:
  bool Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, const TStopRequest* stop,
               TPortError& error) override {
    Socket.Close();
    if (const int started = StartWinsock(); started != 0) {
      error = {pfOther, Win32ErrorText(static_cast<unsigned long>(started))};
      return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); lookup != 0) {
      error = {pfOther, Win32ErrorText(static_cast<unsigned long>(lookup))};
      return false;
    }
    const uint32_t start = SystemClock().TickMs();
    int last = WSAETIMEDOUT;
    for (const addrinfo* a = found; a && !Socket.IsOpen(); a = a->ai_next) {
      const uint32_t spent = SystemClock().TickMs() - start;
      if (spent >= timeoutMs || last == WSAECANCELLED) break;
      last = ConnectTo(*a, timeoutMs - spent, stop);
    }
    freeaddrinfo(found);
    if (Socket.IsOpen()) return true;
    if (last == WSAECANCELLED) {
      error = {pfOther, StoppedText};
      return false;
    }
    error = {NobodyThere(last) ? pfMissing : pfOther,
             last == WSAETIMEDOUT ? "no answer within " + std::to_string(timeoutMs / 1000) + " s"
                                  : Win32ErrorText(static_cast<unsigned long>(last))};
    return false;
  }

  void Close() override { Socket.Close(); }
  void ShutdownSend() override { shutdown(Socket.Get(), SD_SEND); }
  bool IsOpen() const override { return Socket.IsOpen(); }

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
    select(0, &read, nullptr, nullptr, &wait);
  }

  int32_t Send(const uint8_t* bytes, uint32_t count, uint32_t ms) override {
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

 private:
  // The end of a connect under way: 0 when connected, or the reason it is not.
  static int AwaitConnected(SOCKET socket, uint32_t timeoutMs, const TStopRequest* stop) {
    fd_set write, failed;
    int ready = 0;
    for (uint32_t waited = 0; ready == 0 && waited < timeoutMs; waited += ConnectSliceMs) {
      if (StopRequested(stop)) return WSAECANCELLED;
      FD_ZERO(&write);
      FD_ZERO(&failed);
      FD_SET(socket, &write);
      FD_SET(socket, &failed);
      timeval wait = Timeval(std::min(ConnectSliceMs, timeoutMs - waited));
      ready = select(0, nullptr, &write, &failed, &wait);
    }
    if (ready <= 0) return WSAETIMEDOUT;
    int result = 0;
    int size = sizeof result;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) != 0)
      return WSAGetLastError();
    if (result != 0) return result;
    return FD_ISSET(socket, &write) ? 0 : WSAECONNREFUSED;
  }

  // 0 when connected, or the reason it is not (WSAECANCELLED: a stop request).
  int ConnectTo(const addrinfo& address, uint32_t timeoutMs, const TStopRequest* stop) {
    TSocket s(socket(address.ai_family, address.ai_socktype, address.ai_protocol));
    if (!s.IsOpen()) return WSAGetLastError();
    u_long nonBlocking = 1;
    if (ioctlsocket(s.Get(), FIONBIO, &nonBlocking) != 0) return WSAGetLastError();
    if (connect(s.Get(), address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) return WSAGetLastError();
      if (const int result = AwaitConnected(s.Get(), timeoutMs, stop); result != 0) return result;
    }
    // Each frame goes out at once, not held back to gather more.
    const BOOL on = TRUE;
    setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // What arrives is acknowledged at once, not 200 ms later, where the
    // system lets a socket ask for it: a server that holds small writes
    // until the last is acknowledged would otherwise hold a reply that long.
    DWORD everySegment = 1, returned = 0;
    WSAIoctl(s.Get(), SioTcpSetAckFrequency, &everySegment, sizeof everySegment, nullptr, 0, &returned, nullptr, nullptr);
    Socket.Reset(s.Release());
    return 0;
  }

  TSocket Socket;
};

}  // namespace

std::unique_ptr<TNetworkStream> CreateSystemNetworkStream() { return std::make_unique<TWin32NetworkStream>(); }

}  // namespace kelvo
