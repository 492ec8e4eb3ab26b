/*
 * On Linux, reads the driver's serial flags and sets ASYNC_LOW_LATENCY when it is missing,
 * recording the earlier flags only when it changed them, so RestoreLatency writes back exactly
 * those. Elsewhere, both do nothing and the request reports false.
 */
#include "serial/posix/LowLatency.h"

#include <sys/ioctl.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace kelvo {

#if defined(__linux__)

bool RequestLowLatency(int fd, TLatencyRequest& request, const TIoctl& ioctl) {
  request = TLatencyRequest{};
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;  // no such driver: nothing to ask
  // The flag is already set: success, but Changed stays false, so close leaves the driver as it
  // was found.
  if (serial.flags & ASYNC_LOW_LATENCY) return true;
  const int saved = serial.flags;
  serial.flags |= ASYNC_LOW_LATENCY;
  if (ioctl(fd, TIOCSSERIAL, &serial) != 0) return false;
  request.Changed = true;
  request.SavedFlags = saved;
  return true;
}

void RestoreLatency(int fd, TLatencyRequest& request, const TIoctl& ioctl) {
  if (!request.Changed) return;
  // Cleared before the ioctls, so a second restore does nothing even when this one fails.
  request.Changed = false;
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags = request.SavedFlags;
  ioctl(fd, TIOCSSERIAL, &serial);
}

#else

bool RequestLowLatency(int, TLatencyRequest& request, const TIoctl&) {
  request = TLatencyRequest{};
  return false;
}
void RestoreLatency(int, TLatencyRequest&, const TIoctl&) {}

#endif

int SystemIoctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

}  // namespace kelvo
