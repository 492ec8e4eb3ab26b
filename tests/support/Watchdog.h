#pragma once
// A bound on a call that only a fault could make hang: past its time the
// test fails at once and its process ends (a thread cannot be taken back),
// rather than hanging the whole suite.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace kelvo::test {

template <class TBody>
void EndsWithin(std::chrono::milliseconds limit, const char* what, TBody body) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread watchdog([&ended, limit, what] {
    if (ended.wait_for(limit) == std::future_status::ready) return;
    std::fprintf(stderr, "FAILED: %s did not end within %lld ms\n", what, static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  });
  body();
  done.set_value();
  watchdog.join();
}

}  // namespace kelvo::test
