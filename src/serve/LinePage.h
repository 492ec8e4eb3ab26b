#pragma once
// The line's page, from the records store every station writes to: each
// station with its last record and its boards this shift, the yields by
// station and by lot, the last failures across the line, and a board's
// history by its identity or any of its values. The store is read only; the
// state is read again every few seconds on a thread of its own, so that a
// viewer never waits for the database (a board's history is asked when it
// is asked, on the server's worker thread).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/RecordStore.h"
#include "serve/PageServer.h"

namespace kelvo::serve {

class TLineContent : public TContent {
 public:
  // store: opened read only; shiftHours: what "this shift" is (the last so
  // many hours); everyMs: how often the state is read again.
  TLineContent(std::unique_ptr<TRecordStore> store, std::string shown, uint32_t shiftHours, uint32_t everyMs = 5000);
  ~TLineContent() override;
  TLineContent(const TLineContent&) = delete;
  TLineContent& operator=(const TLineContent&) = delete;

  const std::string& Page() const override;
  bool Api(const std::string& target, std::string& json) override;

  // The state read now (also what the refresher does); false with the reason.
  bool Refresh(std::string& reason);

 private:
  std::string History(const std::string& query);
  void Refresher();

  std::unique_ptr<TRecordStore> Store;
  std::mutex StoreLock;  // one call at a time on the store's connection
  std::string Shown;
  uint32_t ShiftHours, EveryMs;
  mutable std::mutex StateLock;
  std::string State;  // the last state read, as JSON
  std::mutex WakeLock;
  std::condition_variable Wake;
  bool Quit = false;
  std::thread Thread;
};

// The line's page: one HTML file with its style and script.
const std::string& LinePage();

}  // namespace kelvo::serve
