// The Win32 backend's reply wait, in virtual time: a look at the queue every
// millisecond, so the wait ends within a millisecond of a reply's arrival.
#include "serial/QueueWait.h"

#include <gtest/gtest.h>

#include "support/VirtualRig.h"

namespace kelvo {
namespace {

TEST(QueueWait, EndsWithinAMillisecondOfArrivalAndRunsItsLengthOtherwise) {
  for (uint32_t arrival : {1u, 3u, 9u}) {
    TVirtualClock clock(1000);
    WaitForQueueGrowth(clock, 10, [&](uint32_t& inQueue) {
      inQueue = clock.TickMs() >= 1000 + arrival ? 7 : 0;
      return true;
    });
    EXPECT_EQ(clock.TickMs(), 1000 + arrival) << arrival;
  }
  TVirtualClock clock;
  WaitForQueueGrowth(clock, 10, [](uint32_t& inQueue) {
    inQueue = 3;  // part of a reply, there from the start: no growth
    return true;
  });
  EXPECT_EQ(clock.TickMs(), 10u);
  TVirtualClock failing;
  WaitForQueueGrowth(failing, 10, [](uint32_t&) { return false; });
  EXPECT_EQ(failing.TickMs(), 10u) << "a queue that cannot be looked at: the whole pause";
}

// The simulated line with the Win32 backend's way of waiting.
class TMillisecondLooks : public sim::TVirtualSerialDevice {
 public:
  using TVirtualSerialDevice::TVirtualSerialDevice;
  void WaitForInput(TClock& clock, uint32_t ms) override {
    WaitForQueueGrowth(clock, ms, [this](uint32_t& inQueue) { return QueryStatus(inQueue); });
  }
};

// WaitForData keeps its contract over the millisecond looks: true once the
// reply is there (and at once, not at the end of a poll interval), false
// after the whole time-out, across the wrap of the tick counter too.
TEST(QueueWait, WaitForDataKeepsItsContract) {
  for (uint32_t start : {0u, 0xFFFFFFFFu - 50}) {
    sim::TDeviceOptions options;
    options.ProcessingUs = 4300;  // the reply comes 4.3 ms after the request
    TVirtualClock clock(start);
    sim::TBootLoaderDevice device(options);
    TCOMSocket socket(std::make_unique<TMillisecondLooks>(device, clock), clock);
    ASSERT_TRUE(socket.Connect("COM3", 9600));
    const uint8_t request[7] = {0xFF, 0x45, 0, 0, 0, 0, 0x45};
    socket.Write(request, 7);
    uint32_t elapsed = 0;
    EXPECT_TRUE(socket.WaitForData(7, 3000, &elapsed, 10));
    EXPECT_EQ(elapsed, 5u) << "the first look after 4.3 ms";
    uint8_t reply[7];
    EXPECT_EQ(socket.Read(reply, 7), 7u);
    const uint32_t before = clock.TickMs();
    EXPECT_FALSE(socket.WaitForData(7, 3000, nullptr, 10));
    EXPECT_EQ(static_cast<uint32_t>(clock.TickMs() - before), 3000u);
  }
}

}  // namespace
}  // namespace kelvo
