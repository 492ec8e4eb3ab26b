#include "serial/QueueWait.h"

namespace kelvo {

void WaitForQueueGrowth(TClock& clock, uint32_t ms, const std::function<bool(uint32_t& inQueue)>& query) {
  uint32_t start = 0;
  if (!query(start)) {
    clock.SleepMs(ms);
    return;
  }
  // Counted in looks, not in ticks: GetTickCount moves in steps of the system
  // timer whatever resolution the sleeps get.
  for (uint32_t look = 0; look < ms; ++look) {
    clock.SleepMs(1);
    uint32_t now = 0;
    if (!query(now) || now > start) return;
  }
}

}  // namespace kelvo
