#pragma once
// A station's page, served from the station's own process: the page, its
// state as JSON and its events as Server-Sent Events, read only. One event
// loop on a thread of its own serves every viewer; a viewer that does not
// read is dropped once what waits for it passes a bound, so that no viewer
// ever holds a port.
#include <memory>
#include <string>
#include <vector>

#include "line/StationState.h"
#include "serve/Request.h"

namespace kelvo::serve {

struct TServeOptions {
  TListen Listen;
  std::vector<std::string> Names;  // --serve-name: names a Host may give
  size_t ViewerBytes = 256 * 1024;  // what may wait for one viewer
  size_t Viewers = 512;             // connections served at once
  uint32_t HeadMs = 10000;          // a request's head is read within this, or the connection let go
};

// What a page server serves: its page, its API's JSON objects (asked on a
// worker thread, never the event loop's: one may read a database), and the
// events it follows, if any.
class TContent {
 public:
  virtual ~TContent() = default;
  virtual const std::string& Page() const = 0;
  // target's JSON (/api/state, /api/board?q=...): false when there is none.
  virtual bool Api(const std::string& target, std::string& json) = 0;
  virtual line::TStationState* Events() { return nullptr; }
};

// A station's: its page, /api/state, /api/events.
class TStationContent : public TContent {
 public:
  explicit TStationContent(line::TStationState& state) : State(state) {}
  const std::string& Page() const override;
  bool Api(const std::string& target, std::string& json) override;
  line::TStationState* Events() override { return &State; }

 private:
  line::TStationState& State;
};

class TPageServer {
 public:
  TPageServer(TContent& content, TServeOptions options);
  ~TPageServer();
  TPageServer(const TPageServer&) = delete;
  TPageServer& operator=(const TPageServer&) = delete;

  // Listening, on a thread of its own; false with the reason.
  bool Start(std::string& reason);
  // The port listened on (the one asked, or the system's for port 0).
  uint16_t Port() const;
  void Stop();

  class TImpl;

 private:
  std::unique_ptr<TImpl> Impl;
};

// The page itself: one HTML file with its style and script, nothing fetched
// from elsewhere.
const std::string& StationPage();

}  // namespace kelvo::serve
