#include "serial/posix/PosixSerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/SystemError.h"
#include "serial/NetworkSerialDevice.h"
#include "serial/posix/CustomBaud.h"

namespace kelvo {

namespace {

struct TSpeed {
  uint32_t Baud;
  speed_t Constant;
};

const TSpeed Speeds[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
};

uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// How long a write that the line does not take waits before it looks at the
// stop request again.
constexpr int WriteSliceMs = 10;

// A pseudo-terminal has no modem-control lines; that is no fault of the line.
bool NoModemLines(int error) { return error == ENOTTY || error == EINVAL; }

}  // namespace

speed_t SpeedConstant(uint32_t baud) {
  for (const TSpeed& s : Speeds)
    if (s.Baud == baud) return s.Constant;
  return B0;
}

uint32_t SpeedValue(speed_t speed) {
  for (const TSpeed& s : Speeds)
    if (s.Constant == speed) return s.Baud;
  return 0;
}

namespace {

// What an open that failed with error says of the port.
TPortFault OpenFault(int error) {
  if (error == ENOENT || error == ENXIO || error == ENODEV) return pfMissing;
  if (error == EACCES || error == EPERM) return pfDenied;
  if (error == EBUSY) return pfBusy;
  return pfOther;
}

// Errors that say the device itself is no more (a USB adapter pulled, the
// other end of a pseudo-terminal closed).
bool GoneError(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

uint8_t ByteSizeOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

// Data bits, parity and stop bits into cflag; what the line cannot take, or "".
std::string CharacterFormat(const TLineSettings& state, tcflag_t& cflag) {
  switch (state.ByteSize) {
    case 5: cflag |= CS5; break;
    case 6: cflag |= CS6; break;
    case 7: cflag |= CS7; break;
    case 8: cflag |= CS8; break;
    default: return std::to_string(state.ByteSize) + " data bits";
  }
  if (state.Parity == 1) cflag |= PARENB | PARODD;
  else if (state.Parity == 2) cflag |= PARENB;
  else if (state.Parity != 0) return "parity " + std::to_string(state.Parity);
  if (state.StopBits == 2) cflag |= CSTOPB;
  else if (state.StopBits != 0) return "stop bits " + std::to_string(state.StopBits);
  return std::string();
}

// The line with nothing a terminal would do to its bytes: a fresh device
// starts with a terminal's defaults (echo, canonical input, CR/LF
// translation), and each of them would alter bytes.
void MakeRaw(termios& tio, const TLineSettings& state) {
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK | IMAXBEL
#ifdef IUCLC
                                        | IUCLC
#endif
  );
  if (state.fOutX) tio.c_iflag |= IXON;
  if (state.fInX) tio.c_iflag |= IXOFF;
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
}

}  // namespace

TPosixSerialDevice::~TPosixSerialDevice() {
  if (Fd() >= 0) Close();
}

bool TPosixSerialDevice::Open(const std::string& devicePath) {
  if (Fd() >= 0) return false;
  const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return Fail(OpenFault(error), ErrnoText(error));
  }
  // Exclusive use, the way Windows opens a COM port unshared. The lock keeps
  // out even root, whom TIOCEXCL lets through; it is taken first so that a
  // refused open never touches the other holder's TIOCEXCL.
  if (!isatty(fd)) {
    ::close(fd);
    return Fail(pfNotSerial, ErrnoText(ENOTTY));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    const int error = errno;
    ::close(fd);
    return Fail(error == EWOULDBLOCK || error == EBUSY ? pfBusy : pfOther, ErrnoText(error));
  }
  // A pseudo-terminal keeps what arrived before we opened it; a freshly
  // opened port starts with empty queues.
  tcflush(fd, TCIOFLUSH);
  // A USB adapter's latency timer would hold every reply back.
  RequestLowLatency(fd, Latency, Ioctl);
  Port.Reset(fd);
  Opened();
  return true;
}

bool TPosixSerialDevice::Close() {
  if (Fd() < 0) return true;
  // Another holder (the simulator, say) keeps the terminal alive between our
  // connections, and with it the exclusive flag: give it up before closing.
  RestoreLatency(Fd(), Latency, Ioctl);
  ioctl(Fd(), TIOCNXCL);
  // Linux releases the descriptor even when close reports an error.
  Port.Close();
  return true;
}

bool TPosixSerialDevice::SettingsFailed(int error) {
  // A line that hung up takes no settings either: the port went away.
  if (GoneError(error)) Vanished();
  return Fail(pfSettings, ErrnoText(error));
}

bool TPosixSerialDevice::GetState(TLineSettings& state) {
  if (Fd() < 0) return false;
  if (tcgetattr(Fd(), &Settings) != 0) return SettingsFailed(errno);
  uint32_t baud = ReadCustomBaudRate(Fd());
  if (baud == 0) baud = SpeedValue(cfgetospeed(&Settings));
  state.BaudRate = baud;
  state.ByteSize = ByteSizeOf(Settings.c_cflag);
  state.Parity = (Settings.c_cflag & PARENB) ? ((Settings.c_cflag & PARODD) ? 1 : 2) : 0;
  state.StopBits = (Settings.c_cflag & CSTOPB) ? 2 : 0;
  state.fBinary = true;
  state.fOutxCtsFlow = (Settings.c_cflag & CRTSCTS) != 0;
  state.fOutX = (Settings.c_iflag & IXON) != 0;
  state.fInX = (Settings.c_iflag & IXOFF) != 0;
  int lines = 0;
  if (ioctl(Fd(), TIOCMGET, &lines) == 0) {
    state.fDtrControl = (lines & TIOCM_DTR) ? 1 : 0;
    if (!state.fOutxCtsFlow) state.fRtsControl = (lines & TIOCM_RTS) ? 1 : 0;
  }
  return true;
}

bool TPosixSerialDevice::SetState(const TLineSettings& state) {
  if (Fd() < 0) return false;
  termios tio = Settings;
  MakeRaw(tio, state);
  const std::string format = CharacterFormat(state, tio.c_cflag);
  if (!format.empty()) return Fail(pfSettings, format);
  if (state.fOutxCtsFlow || state.fRtsControl == 2) tio.c_cflag |= CRTSCTS;
  tio.c_cflag |= CLOCAL | CREAD;

  const speed_t speed = SpeedConstant(state.BaudRate);
  const bool custom = speed == B0;
  if (state.BaudRate == 0) return Fail(pfSettings, "a speed of 0");
  cfsetispeed(&tio, custom ? B38400 : speed);
  cfsetospeed(&tio, custom ? B38400 : speed);
  if (tcsetattr(Fd(), TCSANOW, &tio) != 0) return SettingsFailed(errno);
  if (custom && !SetCustomBaudRate(Fd(), state.BaudRate))
    return Fail(pfSettings, "the speed " + std::to_string(state.BaudRate) + ": " + ErrnoText(errno));

  if (!SetModemLine(TIOCM_DTR, state.fDtrControl == 1)) return Fail(pfSettings, "DTR: " + ErrnoText(errno));
  if (!(tio.c_cflag & CRTSCTS) && !SetModemLine(TIOCM_RTS, state.fRtsControl == 1))
    return Fail(pfSettings, "RTS: " + ErrnoText(errno));
  Settings = tio;
  return true;
}

bool TPosixSerialDevice::SetModemLine(int line, bool on) {
  // A line without modem-control signals (a pseudo-terminal) is no failure.
  return ioctl(Fd(), on ? TIOCMBIS : TIOCMBIC, &line) == 0 || NoModemLines(errno);
}

bool TPosixSerialDevice::SetupQueues(uint32_t, uint32_t) { return Fd() >= 0; }

bool TPosixSerialDevice::SetTimeouts(const TCommTimeouts& timeouts) {
  if (Fd() < 0) return false;
  Timeouts = timeouts;
  return true;
}

bool TPosixSerialDevice::QueryStatus(uint32_t& inQueue) {
  int waiting = 0;
  if (ioctl(Fd(), FIONREAD, &waiting) != 0) return GoneError(errno) ? Vanished() : false;
  if (waiting < 0) return false;
  inQueue = static_cast<uint32_t>(waiting);
  return true;
}

bool TPosixSerialDevice::ReadFile(void* buffer, uint32_t count, uint32_t& read) {
  read = 0;
  for (;;) {
    const ssize_t got = ::read(Fd(), buffer, count);
    if (got >= 0) {
      read = static_cast<uint32_t>(got);
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN;  // nothing there after all: a read of 0
  }
}

bool TPosixSerialDevice::WaitForRoom(uint64_t deadline) {
  int waitMs = WriteSliceMs;
  const uint64_t now = MonotonicMs();
  if (now >= deadline) return false;
  if (deadline - now < static_cast<uint64_t>(waitMs)) waitMs = static_cast<int>(deadline - now);
  pollfd p{Fd(), POLLOUT, 0};
  const int ready = ::poll(&p, 1, waitMs);
  if (ready < 0) return errno == EINTR;
  return ready == 0 || !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

uint64_t TPosixSerialDevice::WriteDeadline(uint32_t count) const {
  // No write time-outs: no bound, as on Windows.
  if (Timeouts.WriteTotalTimeoutMultiplier == 0 && Timeouts.WriteTotalTimeoutConstant == 0) return UINT64_MAX;
  return MonotonicMs() + static_cast<uint64_t>(Timeouts.WriteTotalTimeoutMultiplier) * count +
         Timeouts.WriteTotalTimeoutConstant;
}

bool TPosixSerialDevice::WriteFailed(int error) {
  // A line that hung up: what went out is reported, and whether the port went away.
  if (GoneError(error)) Vanished();
  return true;
}

bool TPosixSerialDevice::WriteFile(const void* buffer, uint32_t count, uint32_t& written, const TStopRequest* stop) {
  written = 0;
  const uint64_t deadline = WriteDeadline(count);
  uint64_t lastProgress = MonotonicMs();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (written < count) {
    const ssize_t n = ::write(Fd(), bytes + written, count - written);
    if (n > 0) {
      written += static_cast<uint32_t>(n);
      lastProgress = MonotonicMs();
      continue;
    }
    const int error = n < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (error != EAGAIN) return WriteFailed(error);
    // The line takes nothing just now: wait for room in slices short enough
    // for a stop request to end a write that the line has stopped taking.
    if (StopRequested(stop) && MonotonicMs() - lastProgress >= StalledWriteMs) break;
    if (!WaitForRoom(deadline)) break;
  }
  // Like WriteFile on a line that timed out: success, with the count that went out.
  return true;
}

bool TPosixSerialDevice::PurgeInput() { return Fd() >= 0 && tcflush(Fd(), TCIFLUSH) == 0; }

void TPosixSerialDevice::WaitForInput(TClock& clock, uint32_t ms) {
  if (ms == 0) return;
  uint32_t waiting = 0;
  if (!QueryStatus(waiting)) {
    clock.SleepMs(ms);
    return;
  }
  if (waiting > 0) {
    // Part of what is awaited is there already: poll() would report it at
    // once every time, so look again after a millisecond instead.
    clock.SleepMs(1);
    return;
  }
  pollfd p{Fd(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(ms));
  // A line that hung up reports POLLHUP at once, forever: the port went away.
  if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
    Vanished();
    clock.SleepMs(ms);
  }
}

// Network port names are served beside the platform's serial lines.
std::unique_ptr<TSerialDevice> CreateSystemSerialDevice() {
  return WithNetworkPorts(std::make_unique<TPosixSerialDevice>(), SystemClock());
}

}  // namespace kelvo
