#pragma once
// Records written in order on a thread of their own, so that a store that is
// slow to answer (a SQLite file another program holds, a server that does
// not answer) never holds the runs that make them: a station goes on
// watching its ports while a record waits for its store.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "records/Record.h"

namespace kelvo {

class TRecordQueue {
 public:
  using TWrite = std::function<void(const TRecord&)>;
  using TStart = std::function<std::thread(std::function<void()>)>;
  // write is called for each record, in order, on the queue's thread (made
  // by start when the first record comes; written at once where the system
  // gives none).
  TRecordQueue(TWrite write, TStart start) : Write(std::move(write)), Start(std::move(start)) {}
  ~TRecordQueue() { Drain(); }
  TRecordQueue(const TRecordQueue&) = delete;
  TRecordQueue& operator=(const TRecordQueue&) = delete;

  void Add(TRecord record);
  // Every record added so far written, and the thread ended.
  void Drain();

 private:
  void Run() noexcept;
  void WriteOne(const TRecord& record) noexcept;
  TWrite Write;
  TStart Start;
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<TRecord> Waiting;
  bool Ending = false;
  std::thread Thread;
};

}  // namespace kelvo
