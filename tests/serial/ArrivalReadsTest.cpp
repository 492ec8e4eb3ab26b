// The Win32 backend's wait for a reply, through its seam, in virtual time: a
// read that the driver ends when a byte arrives, its bytes kept ahead of the
// driver's queue for the caller's reads.
#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "serial/ArrivalReads.h"
#include "support/VirtualRig.h"

namespace kelvo {
namespace {

// A driver whose bytes arrive at given ticks of the virtual clock, and whose
// wake-on-arrival read returns at the first tick a byte is there: the
// Win32 driver's ReadFile with MAXDWORD interval and multiplier time-outs.
class TScriptedDriver : public TArrivalReadDevice {
 public:
  explicit TScriptedDriver(TVirtualClock &clock) : Clock(clock) {}
  void Arrive(uint32_t at, std::vector<uint8_t> bytes) { Script.emplace_back(at, std::move(bytes)); }
  int ArrivalReads = 0;  // the waits' reads: one a slice, no looks in between
  bool Broken = false;   // every read fails

  TPortNaming Naming() const override { return pnComNumber; }
  bool Open(const std::string &) override { return Opened = true; }
  bool Close() override { return !(Opened = false); }
  bool IsOpen() const override { return Opened; }
  bool GetState(TLineSettings &) override { return true; }
  bool SetState(const TLineSettings &) override { return true; }
  bool SetupQueues(uint32_t, uint32_t) override { return true; }
  bool SetTimeouts(const TCommTimeouts &) override { return true; }
  bool WriteFile(const void *, uint32_t count, uint32_t &written, const TStopRequest *) override {
    written = count;
    return true;
  }

 protected:
  bool DriverQueue(uint32_t &inQueue) override {
    Deliver();
    inQueue = static_cast<uint32_t>(Queue.size());
    return !Broken;
  }
  bool DriverRead(void *buffer, uint32_t count, uint32_t &read) override {
    Deliver();
    read = 0;
    for (; read < count && !Queue.empty(); ++read, Queue.pop_front())
      static_cast<uint8_t *>(buffer)[read] = Queue.front();
    return !Broken;
  }
  bool DriverPurge() override {
    Deliver();
    Queue.clear();
    return true;
  }
  bool ReadArriving(uint8_t *buffer, uint32_t capacity, uint32_t waitMs, uint32_t &got) override {
    ++ArrivalReads;
    EXPECT_LE(waitMs, ArrivalWaitSliceMs);
    got = 0;
    if (Broken) return false;
    for (uint32_t waited = 0;; ++waited) {
      Deliver();
      if (!Queue.empty()) return DriverRead(buffer, capacity, got);
      if (waited == waitMs) return true;
      Clock.SleepMs(1);
    }
  }

 private:
  void Deliver() {
    for (auto it = Script.begin(); it != Script.end();) {
      if (static_cast<int32_t>(Clock.TickMs() - it->first) < 0) {
        ++it;
        continue;
      }
      Queue.insert(Queue.end(), it->second.begin(), it->second.end());
      it = Script.erase(it);
    }
  }
  TVirtualClock &Clock;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Script;
  std::deque<uint8_t> Queue;
  bool Opened = false;
};

struct TRig {
  explicit TRig(uint32_t start = 1000) : Clock(start), Socket(MakeDriver(), Clock), Begin(start) {
    Socket.Connect("COM3", 115200);
  }
  std::unique_ptr<TSerialDevice> MakeDriver() {
    auto driver = std::make_unique<TScriptedDriver>(Clock);
    Driver = driver.get();
    return driver;
  }
  uint32_t Start() const { return Begin; }
  TVirtualClock Clock;
  TScriptedDriver *Driver = nullptr;
  TCOMSocket Socket;
  uint32_t Begin;
};

const std::vector<uint8_t> Reply = {0xFF, 0x41, 0, 0, 0, 0, 0x41};

TEST(ArrivalReads, TheWaitEndsWhenTheReplyArrivesAndItsBytesComeInOrder) {
  // The reply in one piece (4.3 ms after the request: the 5th millisecond),
  // and in two pieces with a gap longer than a slice between them; the tick
  // counter across its wrap.
  for (const uint32_t start : {1000u, 0xFFFFFFFFu - 2}) {
    for (const bool split : {false, true}) {
      TRig rig(start);
      if (split) {
        rig.Driver->Arrive(start + 5, {Reply.begin(), Reply.begin() + 3});
        rig.Driver->Arrive(start + 75, {Reply.begin() + 3, Reply.end()});
      } else {
        rig.Driver->Arrive(start + 5, Reply);
      }
      uint32_t elapsed = 0;
      ASSERT_TRUE(rig.Socket.WaitForData(7, 3000, &elapsed, 10)) << split;
      EXPECT_EQ(elapsed, split ? 75u : 5u) << "ends at the arrival, not at the end of a slice";
      EXPECT_EQ(rig.Driver->ArrivalReads, split ? 8 : 1) << "one read a slice until the bytes come";
      EXPECT_EQ(rig.Socket.BytesInQueue(), 7u);
      std::vector<uint8_t> got(7);
      EXPECT_EQ(rig.Socket.Read(got.data(), 3), 3u);
      EXPECT_EQ(rig.Socket.Read(got.data() + 3, 7), 4u) << "never more than are waiting";
      EXPECT_EQ(got, Reply);
      EXPECT_EQ(rig.Socket.BytesInQueue(), 0u);
    }
  }
}

TEST(ArrivalReads, ReadsTakeTheBytesAheadThenTheDriversInOrder) {
  TRig rig;
  rig.Driver->Arrive(rig.Start() + 2, {1, 2, 3});
  rig.Driver->Arrive(rig.Start() + 40, {4, 5, 6, 7});
  ASSERT_TRUE(rig.Socket.WaitForData(1, 100, nullptr, 10));  // takes 1 2 3 ahead
  rig.Clock.SleepMs(50);                                     // 4 5 6 7 wait in the driver
  EXPECT_EQ(rig.Socket.BytesInQueue(), 7u);
  uint8_t got[7] = {};
  EXPECT_EQ(rig.Socket.Read(got, 7), 7u);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  // A purge drops both.
  rig.Driver->Arrive(rig.Clock.TickMs() + 1, {8, 9});
  ASSERT_TRUE(rig.Socket.WaitForData(2, 100, nullptr, 10));
  rig.Driver->Arrive(rig.Clock.TickMs(), {10});
  EXPECT_TRUE(rig.Socket.PurgeInput());
  EXPECT_EQ(rig.Socket.BytesInQueue(), 0u);
}

TEST(ArrivalReads, APartReplyThatNeverGrowsRunsTheWholeTimeOut) {
  TRig rig;
  rig.Driver->Arrive(rig.Start() + 3, {Reply.begin(), Reply.begin() + 4});
  EXPECT_FALSE(rig.Socket.WaitForData(7, 3000, nullptr, 10));
  // The whole time-out, and at most the poll interval beyond it (as every
  // backend's waits).
  EXPECT_GE(rig.Clock.TickMs() - rig.Start(), 3000u);
  EXPECT_LE(rig.Clock.TickMs() - rig.Start(), 3010u);
  EXPECT_LE(rig.Driver->ArrivalReads, 301) << "one read a slice, no looks in between";
  EXPECT_EQ(rig.Socket.BytesInQueue(), 4u) << "the part that came is kept";
}

TEST(ArrivalReads, AStopRequestEndsTheWaitWithinOneSlice) {
  for (const uint32_t pollMs : {10u, 200u}) {
    TRig rig;
    TStopRequest stop;
    const uint32_t requestedAt = rig.Start() + 123;
    rig.Clock.AfterSleep = [&](uint32_t now) {
      if (now == requestedAt) stop.Request();
    };
    EXPECT_FALSE(rig.Socket.WaitForData(7, 3000, nullptr, pollMs, &stop));
    // A poll interval longer than a slice is cut to one.
    EXPECT_LE(rig.Clock.TickMs() - requestedAt, std::min(pollMs, ArrivalWaitSliceMs)) << pollMs;
  }
}

TEST(ArrivalReads, AReadThatFailsPausesInsteadOfSpinning) {
  TRig rig;
  rig.Driver->Broken = true;
  EXPECT_FALSE(rig.Socket.WaitForData(7, 100, nullptr, 10));
  EXPECT_EQ(rig.Clock.TickMs() - rig.Start(), 100u);
  EXPECT_LE(rig.Driver->ArrivalReads, 10);
}

}  // namespace
}  // namespace kelvo
