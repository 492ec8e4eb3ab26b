#pragma once
// Many USB serial adapters hold received bytes until a latency timer runs out
// (16 ms by default on a common family) before they pass them to the host,
// which alone costs a 7-byte reply up to 16 ms a page. Linux drivers of such
// adapters turn ASYNC_LOW_LATENCY into their lowest timer (1 ms). Drivers
// without it (pseudo-terminals, many others) refuse the request, and nothing
// changes. Kept in a file of its own: <linux/serial.h> is no friend of
// <termios.h>, and the calls go through a seam the tests replace.
#include <functional>

namespace kelvo {

// ioctl(fd, request, argument), as the system or a test makes it.
using TIoctl = std::function<int(int fd, unsigned long request, void* argument)>;

// What was asked of the driver, so that close can give it back.
struct TLatencyRequest {
  bool Changed = false;  // the flag was set by us
  int SavedFlags = 0;    // the driver's flags before
};

// Asks for low latency; true when the driver now has it.
bool RequestLowLatency(int fd, TLatencyRequest& request, const TIoctl& ioctl);
// Gives the driver its flags back when RequestLowLatency changed them.
void RestoreLatency(int fd, TLatencyRequest& request, const TIoctl& ioctl);
// The system's ioctl.
int SystemIoctl(int fd, unsigned long request, void* argument);

}  // namespace kelvo
