/*
 * Gives the process one shared monotonic clock for millisecond ticks and sleeps, and converts a
 * time value to UTC.
 */
#include <ctime>

#include "base/Clock.h"

namespace kelvo {

namespace {
class TPosixClock : public TClock {
 public:
  uint32_t TickMs() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // Cut to 32 bits, the tick wraps about every 49.7 days, so only differences between ticks stay
    // meaningful.
    return static_cast<uint32_t>(ms);
  }
  void SleepMs(uint32_t ms) override {
    timespec left{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    // An interrupted sleep resumes with the time that was left.
    while (nanosleep(&left, &left) != 0) {
    }
  }
};
}  // namespace

TClock& SystemClock() {
  static TPosixClock clock;
  return clock;
}

bool UtcTime(std::time_t now, std::tm& utc) { return gmtime_r(&now, &utc) != nullptr; }

}  // namespace kelvo
