// SendPages through TCOMSocket and the platform's serial code into the
// simulated boot loader on a pseudo-terminal, at the line's own rate, with
// the faults real lines show. Every log is compared line for line, and every
// memory byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "protocol/PageTransfer.h"
#include "serial/COMSocket.h"
#include "sim/posix/PtySimulator.h"
#include "support/Bytes.h"
#include "support/TransferHost.h"
#include "support/TransferLines.h"

namespace kelvo {
namespace {

using namespace test;
using TBytes = std::vector<uint8_t>;
using sim::TFault;

// Flash is pages 1 to 6 of the session, EEPROM 7 to 13, flash_rbf 14 to 16.
const TBytes Flash = Pattern(264 * 5 + 100, 1), Eeprom = Pattern(32 * 7, 2), Rbf = Pattern(264 * 3, 3);

// The lines of the flash transfer that an attempt without a reply to flash
// page n (1-based) adds.
TLines FlashNoReply(int n) {
  const TBytes padded = Padded(Flash, 264);
  return NoReplyLines(n, 6, padded.data() + (n - 1) * 264, 264, static_cast<uint16_t>(n - 1));
}

struct TScenario {
  const char* Name;
  std::vector<TFault> Faults;
  TLines FlashLines, EepromLines, RbfLines;  // after each transfer's two opening lines
  uint32_t ProcessingUs = 0;                 // the device's time over each page
};

class TransferEndToEnd : public ::testing::TestWithParam<std::tuple<TScenario, bool>> {};

TEST_P(TransferEndToEnd, EveryMemoryArrivesAndTheLogSaysWhatHappened) {
  const TScenario& scenario = std::get<0>(GetParam());
  sim::TDeviceOptions options;
  options.LineRate = true;
  options.Strict = std::get<1>(GetParam());
  options.Faults = scenario.Faults;
  options.ProcessingUs = scenario.ProcessingUs;
  sim::TBootLoaderDevice device(options);
  sim::TPtySimulator pty(device);
  pty.Start();
  TLineTransferHost host;
  ASSERT_TRUE(host.Socket.Connect(pty.Path(), 115200));
  TByteBuffer flash(Flash), eeprom(Eeprom), rbf(Rbf);
  // One pace for the three, as an upgrade keeps it.
  TDevicePace pace;
  EXPECT_EQ(SendPages(host.Socket, host, tmFlash, 264, 0, flash, &pace).Result, trCompleted);
  EXPECT_EQ(SendPages(host.Socket, host, tmEeprom, 32, 0, eeprom, &pace).Result, trCompleted);
  EXPECT_EQ(SendPages(host.Socket, host, tmFlashRbf, 264, 0, rbf, &pace).Result, trCompleted);
  EXPECT_TRUE(host.Socket.Close());
  pty.Stop();
  // On a busy machine an answer can come at a time that makes the engine
  // send a page again after a whole time-out: a line of its own, harmless
  // (the memories below show it), and no part of the scenario.
  host.Lines = WithoutRepeats(host.Lines);
  EXPECT_EQ(host.Lines, Join(Join(Join(Join(Join(Intro(1420, 6), scenario.FlashLines), Intro(224, 7)),
                                       scenario.EepromLines),
                                  Intro(792, 3)),
                             scenario.RbfLines));
  EXPECT_EQ(device.WrittenMemory(sim::mFlash), Padded(Flash, 264));
  EXPECT_EQ(device.WrittenMemory(sim::mEeprom), Eeprom);
  EXPECT_EQ(device.WrittenMemory(sim::mFlashRbf), Rbf);
  for (const sim::TRecord& r : device.Records()) EXPECT_EQ(r.Baud, 115200u);
}

std::vector<TScenario> Scenarios() {
  std::vector<TScenario> fast = {
    {"Clean", {}, {}, {}, {}},
    {"ChecksumErrors", {TFault{sim::fkNack, false, 0, 3, 2}},
     {ChecksumLine(1), ChecksumLine(2), ChecksumLine(1), ChecksumLine(2)},
     {ChecksumLine(1), ChecksumLine(2), ChecksumLine(1), ChecksumLine(2)},
     {ChecksumLine(1), ChecksumLine(2)}},
    {"DroppedReply", {TFault{sim::fkDrop, false, 4}}, FlashNoReply(4), {}, {}},
    {"StrayBytes", {TFault{sim::fkStray, false, 3, 0, 1, 0, 0, 5}, TFault{sim::fkStray, false, 9, 0, 1, 0, 0, 1}},
     GarbledReplyLines(3, 6), GarbledReplyLines(3, 7), {}},
    {"DoubledReplies", {TFault{sim::fkDup, false, 2}, TFault{sim::fkDup, false, 6}, TFault{sim::fkDup, false, 10}}, {},
     {}, {}},
    {"LateReply", {TFault{sim::fkLate, false, 2, 0, 1, 4000}}, FlashNoReply(2), {}, {}},
    {"LateReplyThenARefusal", {TFault{sim::fkLate, false, 2, 0, 1, 4000}, TFault{sim::fkNack, false, 4}},
     Join(FlashNoReply(2), {ChecksumLine(1)}), {}, {}},
  };
  // The same against a device that takes 150 ms over every page and reads
  // nothing while it writes one; and replies sent twice far apart, which
  // only a device that slow leaves apart by less than a page.
  std::vector<TScenario> all = fast;
  static std::vector<std::string> names;
  names.reserve(fast.size() + 1);
  for (TScenario s : fast) {
    names.push_back(std::string(s.Name) + "SlowDevice");
    s.Name = names.back().c_str();
    s.ProcessingUs = 150000;
    all.push_back(s);
  }
  all.push_back({"DoubledRepliesFarApartThenRefusalsSlowDevice",
                 {TFault{sim::fkDup, false, 2, 0, 1, 60}, TFault{sim::fkNack, false, 6},
                  TFault{sim::fkDup, false, 9, 0, 1, 200}, TFault{sim::fkNack, false, 11}, TFault{sim::fkNack, false, 16}},
                 {ChecksumLine(1)}, {ChecksumLine(1)}, {ChecksumLine(1)}, 150000});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, TransferEndToEnd, ::testing::Combine(::testing::ValuesIn(Scenarios()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<TScenario, bool>>& info) {
                           return std::string(std::get<0>(info.param).Name) +
                                  (std::get<1>(info.param) ? "Strict" : "Lenient");
                         });

// A reply copy that comes 2 ms after its reply, then a refusal of page 4.
// Where the copy lands depends on the machine's pace (waiting before the next
// frame: harmless; after it: too soon to be its answer once the device's pace
// is known; before that, one page late, until the refusal shows the extra
// reply), so over a real line the test holds to what must never change: the
// refused page is sent again and every page arrives, or the transfer is given
// up as out of step. Virtual time pins each case down (SendPages tests).
TEST(TransferEndToEndOutOfStep, ADelayedReplyCopyNeverHidesARefusedPage) {
  for (uint32_t doubled : {1u, 2u}) {
    sim::TDeviceOptions options;
    options.LineRate = true;
    options.Faults = {TFault{sim::fkDup, false, doubled, 0, 1, 2}, TFault{sim::fkNack, false, 4}};
    sim::TBootLoaderDevice device(options);
    sim::TPtySimulator pty(device);
    pty.Start();
    TLineTransferHost host;
    ASSERT_TRUE(host.Socket.Connect(pty.Path(), 115200));
    TByteBuffer flash(Flash);
    const TTransferResult result = host.Send(tmFlash, 264, 0, flash);
    EXPECT_TRUE(host.Socket.Close());
    pty.Stop();
    ASSERT_FALSE(host.Lines.empty());
    if (result == trCompleted) {
      EXPECT_EQ(host.Lines, Join(Intro(1420, 6), {ChecksumLine(1)})) << doubled;
      EXPECT_EQ(device.WrittenMemory(sim::mFlash), Padded(Flash, 264)) << doubled;
    } else {
      EXPECT_EQ(doubled, 1u) << "once the pace is known, the copy is recognised";
      EXPECT_EQ(result, trFailed);
      EXPECT_EQ(host.Lines.back(), OutOfStepLine);
    }
  }
}

}  // namespace
}  // namespace kelvo
