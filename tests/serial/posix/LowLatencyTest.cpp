// The request for a USB adapter's lowest latency, through the backend's
// ioctl seam: drivers that have it, drivers that refuse, and the flags given
// back at close.
#include "serial/posix/LowLatency.h"

#include <linux/serial.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "serial/COMSocket.h"
#include "serial/posix/PosixSerialDevice.h"

namespace kelvo {
namespace {

// A driver's serial flags behind a fake ioctl; every other request goes to
// the system.
struct TFakeDriver {
  bool Supported = true;   // TIOCGSERIAL works
  bool Settable = true;    // TIOCSSERIAL works
  int Flags = 0x0200;      // some unrelated flag
  std::vector<int> Set;    // the flags each TIOCSSERIAL asked for
  TIoctl Ioctl() {
    return [this](int fd, unsigned long request, void* argument) {
      auto* serial = static_cast<serial_struct*>(argument);
      if (request == TIOCGSERIAL) {
        if (!Supported) return errno = ENOTTY, -1;
        serial->flags = Flags;
        return 0;
      }
      if (request == TIOCSSERIAL) {
        if (!Settable) return errno = EPERM, -1;
        Set.push_back(serial->flags);
        Flags = serial->flags;
        return 0;
      }
      return SystemIoctl(fd, request, argument);
    };
  }
};

TEST(LowLatency, AskedOfDriversThatHaveItAndGivenBackAtClose) {
  struct TCase {
    const char* Name;
    bool Supported, Settable;
    int Flags;
    bool Granted;
    std::vector<int> SetAtOpen, SetOverall;
  };
  const int low = ASYNC_LOW_LATENCY;
  for (const TCase& c : {TCase{"an adapter's driver", true, true, 0x0200, true, {0x0200 | low}, {0x0200 | low, 0x0200}},
                         TCase{"already low", true, true, 0x0200 | low, true, {}, {}},
                         TCase{"no such flags (a pseudo-terminal)", false, true, 0, false, {}, {}},
                         TCase{"refused", true, false, 0x0200, false, {}, {}}}) {
    TFakeDriver driver;
    driver.Supported = c.Supported;
    driver.Settable = c.Settable;
    driver.Flags = c.Flags;
    TLatencyRequest request;
    EXPECT_EQ(RequestLowLatency(3, request, driver.Ioctl()), c.Granted) << c.Name;
    EXPECT_EQ(driver.Set, c.SetAtOpen) << c.Name;
    RestoreLatency(3, request, driver.Ioctl());
    EXPECT_EQ(driver.Set, c.SetOverall) << c.Name;
  }
}

// The backend asks at open and gives back at close; a driver that refuses
// fails nothing.
TEST(LowLatency, TheBackendAsksAtOpenAndGivesBackAtClose) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  for (bool supported : {true, false}) {
    TFakeDriver driver;
    driver.Supported = supported;
    TCOMSocket port(std::make_unique<TPosixSerialDevice>(driver.Ioctl()), SystemClock());
    ASSERT_TRUE(port.Connect(name, 115200)) << supported;
    EXPECT_EQ(driver.Set, supported ? std::vector<int>{0x0200 | ASYNC_LOW_LATENCY} : std::vector<int>{});
    EXPECT_TRUE(port.Close());
    EXPECT_EQ(driver.Set.size(), supported ? 2u : 0u);
    if (supported) {
      EXPECT_EQ(driver.Set.back(), 0x0200) << "the driver's own flags again";
    }
  }
  close(slave);
  close(master);
}

}  // namespace
}  // namespace kelvo
