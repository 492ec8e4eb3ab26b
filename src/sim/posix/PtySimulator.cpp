#include "sim/posix/PtySimulator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "serial/posix/CustomBaud.h"
#include "serial/posix/PosixSerialDevice.h"

namespace kelvo::sim {

namespace {
// How long before a reply is due the wait stops sleeping and watches the clock.
constexpr uint64_t PunctualUs = 250;

uint64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}
}  // namespace

TPtySimulator::TPtySimulator(TBootLoaderDevice& device) : Device(device) { OpenLine(); }

void TPtySimulator::OpenLine() {
  char name[256] = {};
  int master = -1, slave = -1;
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("cannot open a pseudo-terminal");
  MasterEnd.Reset(master);
  SlaveEnd.Reset(slave);
  {
    std::lock_guard<std::mutex> lock(PathLock);
    SlavePath = name;
    if (!LinkPath.empty()) {
      unlink(LinkPath.c_str());
      // Whoever looks for the device by its link would wait for ever: say why.
      if (symlink(SlavePath.c_str(), LinkPath.c_str()) != 0)
        std::fprintf(stderr, "kelvo-sim: cannot link %s to %s: %s\n", LinkPath.c_str(), SlavePath.c_str(),
                     std::strerror(errno));
    }
  }
  fcntl(MasterEnd.Get(), F_SETFD, FD_CLOEXEC);
  fcntl(SlaveEnd.Get(), F_SETFD, FD_CLOEXEC);
  fcntl(MasterEnd.Get(), F_SETFL, fcntl(MasterEnd.Get(), F_GETFL) | O_NONBLOCK);
}

TPtySimulator::~TPtySimulator() {
  Stop();
  HangUp();
}

std::string TPtySimulator::Path() const {
  std::lock_guard<std::mutex> lock(PathLock);
  return SlavePath;
}

bool TPtySimulator::Link(const std::string& path) {
  std::lock_guard<std::mutex> lock(PathLock);
  unlink(path.c_str());
  if (symlink(SlavePath.c_str(), path.c_str()) != 0) return false;
  LinkPath = path;
  return true;
}

bool TPtySimulator::Replug(const std::function<bool()>& keepGoing) {
  // Gone as a pulled adapter goes: the host's descriptor hangs up, and the
  // name it opened is no longer there.
  HangUp();
  const uint64_t back = NowUs() + static_cast<uint64_t>(Device.UnplugMs()) * 1000u;
  for (uint64_t now = NowUs(); now < back; now = NowUs()) {
    if (!keepGoing()) return false;
    const uint64_t left = back - now;
    const timespec pause{0, static_cast<long>((left < 10000 ? left : 10000) * 1000)};
    nanosleep(&pause, nullptr);
  }
  OpenLine();
  std::lock_guard<std::mutex> lock(DeviceLock);
  Device.Replugged();
  return true;
}

void TPtySimulator::HangUp() {
  SlaveEnd.Close();
  MasterEnd.Close();
  // The name goes with the line: left behind, it would lead a host to
  // whatever pseudo-terminal gets the number next.
  std::lock_guard<std::mutex> lock(PathLock);
  if (!LinkPath.empty()) unlink(LinkPath.c_str());
}

uint32_t TPtySimulator::LineSpeed() const {
  // Master and slave share one set of terminal settings.
  const uint32_t custom = ReadCustomBaudRate(MasterEnd.Get());
  if (custom != 0) return custom;
  termios tio{};
  if (tcgetattr(MasterEnd.Get(), &tio) != 0) return 0;
  return SpeedValue(cfgetospeed(&tio));
}

// A reply leaves when it is due, to the microsecond: at 1,000,000 baud a
// page takes 2.7 ms, and a wake-up a tenth of a millisecond late is already
// 4 % of the line's speed. The timer wakes a sleeper late by its slack and by
// the time an idle processor takes to start again, so the wait sleeps until
// shortly before the reply is due and watches the clock (and the line) for
// the rest.
TBootLoaderDevice TPtySimulator::Snapshot() const {
  std::lock_guard<std::mutex> lock(DeviceLock);
  return Device;
}

uint64_t TPtySimulator::WaitUs() const {
  std::lock_guard<std::mutex> lock(DeviceLock);
  if (!Device.HasPending()) return 50000;
  const uint64_t now = NowUs(), due = Device.NextDueUs();
  const uint64_t waitUs = due <= now + PunctualUs ? 0 : due - now - PunctualUs;
  return waitUs > 50000 ? 50000 : waitUs;
}

void TPtySimulator::TakeInput() {
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = read(MasterEnd.Get(), buffer, sizeof buffer);
    if (got <= 0) return;
    const uint32_t speed = LineSpeed();
    std::lock_guard<std::mutex> lock(DeviceLock);
    Device.Receive(buffer, static_cast<size_t>(got), NowUs(), speed);
  }
}

// A due reply is written whole; only the last page of a large memory could
// fill the terminal's queue, and then the rest waits a turn.
void TPtySimulator::SendDue() {
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> lock(DeviceLock);
    out = Device.TakeDue(NowUs());
  }
  size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = write(MasterEnd.Get(), out.data() + sent, out.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd w{MasterEnd.Get(), POLLOUT, 0};
      poll(&w, 1, 10);
    } else {
      return;
    }
  }
}

void TPtySimulator::Run(const std::function<bool()>& keepGoing) {
  // This thread's timed waits end when asked, not up to 50 us later (the
  // default slack).
  prctl(PR_SET_TIMERSLACK, 1UL);
  while (MasterEnd.Get() >= 0 && keepGoing()) {
    const timespec timeout{0, static_cast<long>(WaitUs() * 1000)};
    pollfd p{MasterEnd.Get(), POLLIN, 0};
    if (ppoll(&p, 1, &timeout, nullptr) > 0 && (p.revents & POLLIN)) TakeInput();
    SendDue();
    std::unique_lock<std::mutex> lock(DeviceLock);
    if (Device.HungUp()) {
      lock.unlock();
      HangUp();
      return;
    }
    const bool unplug = Device.UnplugDue();
    lock.unlock();
    if (unplug && !Replug(keepGoing)) return;
  }
}

void TPtySimulator::Start(bool exitOnRestart) {
  StopFlag = false;
  Worker = std::thread([this, exitOnRestart] {
    Run([this, exitOnRestart] { return !StopFlag && !(exitOnRestart && Device.Restarted()); });
  });
}

void TPtySimulator::Stop() {
  StopFlag = true;
  if (Worker.joinable()) Worker.join();
}

}  // namespace kelvo::sim
