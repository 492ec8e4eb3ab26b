#include "line/Events.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/Clock.h"

namespace kelvo::line {

void TEventStream::Add(TEventSink& sink) {
  const std::lock_guard<std::mutex> lock(Lock);
  Sinks.push_back(&sink);
}

void TEventStream::Emit(TEventBody body) {
  const std::lock_guard<std::mutex> lock(Lock);
  TEvent event{++Last, UtcNowMsText(), std::move(body)};
  // A reader that fails (out of memory) costs its own view, never the run
  // nor the other readers.
  for (TEventSink* sink : Sinks) try {
      sink->Take(event);
    } catch (...) {
    }
}

std::string UtcNowMsText() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::tm utc{};
  if (!UtcTime(static_cast<std::time_t>(ms / 1000), utc)) return std::string();
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

}  // namespace kelvo::line
