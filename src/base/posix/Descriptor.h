#pragma once
// A file descriptor with one owner, closed on every path.
#include <unistd.h>

namespace kelvo {

class TDescriptor {
 public:
  explicit TDescriptor(int fd = -1) : Fd(fd) {}
  ~TDescriptor() { Close(); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return Fd; }
  bool IsOpen() const { return Fd >= 0; }
  // Takes fd, closing what it held.
  void Reset(int fd) {
    Close();
    Fd = fd;
  }
  // Gives fd up without closing it.
  int Release() {
    const int fd = Fd;
    Fd = -1;
    return fd;
  }
  // Closes now, reporting what close says (a full disk may show only here).
  bool Close() {
    const int fd = Fd;
    Fd = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int Fd;
};

}  // namespace kelvo
