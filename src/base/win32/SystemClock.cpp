#include <windows.h>

#include "base/Clock.h"

namespace kelvo {

namespace {
// The tick comes from the performance counter, not GetTickCount: that one
// moves in steps of the system timer (15.6 ms on Windows, 16 ms under Wine),
// and the engine tells a copy of the last page's answer from this page's own
// by a margin of a few milliseconds. Two readings of a stepped clock a step
// apart can be a millisecond or 31 apart.
class TWin32Clock : public TClock {
 public:
  TWin32Clock() { QueryPerformanceFrequency(&Frequency); }
  uint32_t TickMs() override {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    const uint64_t ticks = static_cast<uint64_t>(count.QuadPart), perSecond = static_cast<uint64_t>(Frequency.QuadPart);
    return static_cast<uint32_t>(ticks / perSecond * 1000u + ticks % perSecond * 1000u / perSecond);
  }
  void SleepMs(uint32_t ms) override { Sleep(ms); }

 private:
  LARGE_INTEGER Frequency{};
};
}  // namespace

TClock& SystemClock() {
  static TWin32Clock clock;
  return clock;
}

bool UtcTime(std::time_t now, std::tm& utc) { return gmtime_s(&utc, &now) == 0; }

}  // namespace kelvo
