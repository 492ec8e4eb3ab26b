#include "records/RecordQueue.h"

#include <system_error>

namespace kelvo {

void TRecordQueue::WriteOne(const TRecord& record) noexcept {
  try {
    Write(record);
  } catch (...) {
    // The writer says its own failures; nothing escapes a thread.
  }
}

void TRecordQueue::Add(TRecord record) {
  std::unique_lock<std::mutex> lock(Lock);
  if (!Thread.joinable()) {
    try {
      Thread = Start([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the record is written now, on the run's own.
      lock.unlock();
      WriteOne(record);
      return;
    }
  }
  Waiting.push_back(std::move(record));
  Changed.notify_all();
}

void TRecordQueue::Drain() {
  std::unique_lock<std::mutex> lock(Lock);
  if (!Thread.joinable()) return;
  Ending = true;
  Changed.notify_all();
  lock.unlock();
  Thread.join();
  lock.lock();
  Ending = false;
}

void TRecordQueue::Run() noexcept {
  std::unique_lock<std::mutex> lock(Lock);
  for (;;) {
    Changed.wait(lock, [this] { return Ending || !Waiting.empty(); });
    if (Waiting.empty()) return;  // ending, all written
    const TRecord record = std::move(Waiting.front());
    Waiting.pop_front();
    lock.unlock();
    WriteOne(record);
    lock.lock();
  }
}

}  // namespace kelvo
