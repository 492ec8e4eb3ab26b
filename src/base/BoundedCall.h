#pragma once
// A call that may not return (a database server that accepted a connection
// and stopped answering: a relay that stopped forwarding, a full queue) made
// on a thread of its own and waited for within a bound and the stop, so that
// its caller is never held longer. A call not back in time is left to end by
// itself: it must own, by shared pointers, everything it touches.
#include <cstdint>
#include <functional>

#include "base/StopRequest.h"

namespace kelvo {

enum TBoundedCall : uint8_t {
  bcReturned,  // it ended within the bound; what it wrote may be read
  bcTimedOut,  // still running after ms: left to end by itself
  bcStopped,   // still running at the stop: left likewise
};

// body on a thread of its own (or here, when the system gives no thread),
// waited for up to ms and the stop.
TBoundedCall CallWithin(std::function<void()> body, uint32_t ms, const TStopRequest* stop);

}  // namespace kelvo
