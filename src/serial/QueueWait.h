#pragma once
// The pause between two looks at the input queue for a device that arriving
// input cannot wake (the Win32 serial calls without overlapped I/O): the
// queue is looked at every millisecond, so that a reply is taken within about
// a millisecond of its arrival rather than at the end of a 10 ms poll interval
// (or of a 15.6 ms timer tick, which is what Sleep(10) lasts by default).
#include <cstdint>
#include <functional>

#include "base/Clock.h"

namespace kelvo {

// Up to ms looks, a millisecond apart; ends at the first look that finds more
// bytes waiting than at the start, or that fails (the caller looks again).
void WaitForQueueGrowth(TClock& clock, uint32_t ms, const std::function<bool(uint32_t& inQueue)>& query);

}  // namespace kelvo
