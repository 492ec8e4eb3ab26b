#pragma once
// A Win32 handle with one owner, closed on every path; and the system's
// words for a Win32 error code.
#include <windows.h>

#include <string>

namespace kelvo {

class THandle {
 public:
  explicit THandle(HANDLE handle = INVALID_HANDLE_VALUE) : Handle(handle) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return Handle; }
  bool IsOpen() const { return Handle != INVALID_HANDLE_VALUE && Handle != nullptr; }
  void Reset(HANDLE handle) {
    Close();
    Handle = handle;
  }
  // Closes now; false (the handle kept) when CloseHandle refuses.
  bool Close() {
    if (!IsOpen()) return true;
    if (!CloseHandle(Handle)) return false;
    Handle = INVALID_HANDLE_VALUE;
    return true;
  }

 private:
  HANDLE Handle;
};

// FormatMessage's words for error, without the line end it comes with.
std::string Win32ErrorText(unsigned long error);

}  // namespace kelvo
