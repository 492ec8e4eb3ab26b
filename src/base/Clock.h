#pragma once
// The millisecond clock behind every wait: a 32-bit tick counter that wraps,
// and a sleep. Tests run time-outs in virtual time through this interface.
#include <cstdint>
#include <ctime>
#include <functional>

namespace kelvo {

class TClock {
 public:
  virtual ~TClock() = default;
  virtual uint32_t TickMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
};

// The system's clock (the performance counter and Sleep on Windows, the monotonic clock
// and nanosleep elsewhere).
TClock& SystemClock();

// A moment as UTC's calendar; false when it cannot be told.
bool UtcTime(std::time_t now, std::tm& utc);

// Time that passes only when somebody sleeps.
class TVirtualClock : public TClock {
 public:
  explicit TVirtualClock(uint32_t start = 0) : Now(start) {}
  uint32_t TickMs() override { return Now; }
  void SleepMs(uint32_t ms) override {
    Now += ms;
    if (AfterSleep) AfterSleep(Now);
  }
  // Called after every sleep with the new time: what a test lets happen
  // while the code under test waits (a stop request, bytes arriving).
  std::function<void(uint32_t now)> AfterSleep;

 private:
  uint32_t Now;
};

}  // namespace kelvo
