#pragma once
// A Winsock socket with one owner, closed on every path; and Winsock started
// once for the whole process before the first socket is made.
#include <winsock2.h>

#include <mutex>

namespace kelvo {

class TSocket {
 public:
  explicit TSocket(SOCKET socket = INVALID_SOCKET) : Socket(socket) {}
  ~TSocket() { Close(); }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  SOCKET Get() const { return Socket; }
  bool IsOpen() const { return Socket != INVALID_SOCKET; }
  void Reset(SOCKET socket) {
    Close();
    Socket = socket;
  }
  // Gives the socket up without closing it.
  SOCKET Release() {
    const SOCKET socket = Socket;
    Socket = INVALID_SOCKET;
    return socket;
  }
  void Close() {
    if (IsOpen()) closesocket(Socket);
    Socket = INVALID_SOCKET;
  }

 private:
  SOCKET Socket;
};

// WSAStartup's result (0 when Winsock is there), asked for once; Winsock
// stays started until the process ends.
inline int StartWinsock() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return result;
}

}  // namespace kelvo
