#include "protocol/PageTransfer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Text.h"
#include "protocol/BlcFrame.h"
#include "support/TransferLines.h"
#include "support/VirtualRig.h"

namespace kelvo {
namespace {

using namespace test;
using TBytes = std::vector<uint8_t>;
using sim::TFault;

const std::string Proba = "pr" KELVO_O_ACUTE "ba";

// The engine's observer: the virtual line, a stop request, and a log of
// everything it is told.
class TRig : public TTransferObserver {
 public:
  explicit TRig(sim::TDeviceOptions options = {}, uint32_t baud = 115200) : Line(std::move(options)) {
    EXPECT_TRUE(Line.Socket.Connect("COM3", baud));
  }
  void Log(const std::string& line) override { Lines.push_back(line); }
  void TransferStarted(TTargetMemory, uint32_t, uint32_t pageCount) override {
    Events.push_back("max " + std::to_string(pageCount));
  }
  void PageStarting(uint32_t index) override { Events.push_back("pos " + std::to_string(index)); }
  void ProcessMessages() override {
    Events.push_back("pump");
    if (OnPump) OnPump(++Pumps);
  }
  const TStopRequest* StopRequest() override { return &Stop; }

  TTransferResult Send(TTargetMemory target, uint32_t pageSize, int32_t firstPage, TByteBuffer& buffer) {
    return SendPages(Line.Socket, *this, target, pageSize, firstPage, buffer).Result;
  }
  size_t WrittenBytes() const { return Line.Serial->Written.size(); }

  test::TVirtualLine Line;
  TStopRequest Stop;
  TLines Lines;
  std::vector<std::string> Events;
  int Pumps = 0;
  std::function<void(int pump)> OnPump;  // before each page attempt
};

sim::TDeviceOptions Pages(uint32_t pageSize, uint32_t pageCount, std::vector<TFault> faults = {}) {
  sim::TDeviceOptions o;
  for (auto& m : o.Memories) m = {pageSize, pageCount};
  o.Faults = std::move(faults);
  return o;
}

TBytes Pattern(size_t n, uint8_t seed = 1) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}




TEST(SendPages, LastPageIsFilledWithZerosAndEveryMemoryGetsItsCommand) {
  const TBytes data = Pattern(1000);
  struct TCase {
    TTargetMemory Target;
    sim::TMemory Memory;
    uint8_t Command;
  };
  for (const TCase c : {TCase{tmFlash, sim::mFlash, 0x40}, TCase{tmEeprom, sim::mEeprom, 0x80},
                        TCase{tmFlashRbf, sim::mFlashRbf, 0x90}}) {
    TRig rig(Pages(256, 16));
    TByteBuffer buffer(data);
    EXPECT_EQ(trCompleted, rig.Send(c.Target, 256, 0, buffer));
    EXPECT_EQ(rig.Lines, Intro(1000, 4));
    TBytes padded = data;
    padded.resize(1024, 0);
    EXPECT_EQ(buffer.Contents(), padded) << "the caller sees the lengthened buffer";
    EXPECT_EQ(rig.Line.Device.WrittenMemory(c.Memory), padded);
    const auto& records = rig.Line.Device.Records();
    ASSERT_EQ(records.size(), 4u);
    // The fourth page's data sum covers its 232 bytes and the 24 zero bytes.
    const uint16_t sum = PageDataSum(padded.data() + 768, 256);
    EXPECT_EQ(records[3].Frame[1], c.Command);
    EXPECT_EQ(records[3].Frame[4], sum >> 8);
    EXPECT_EQ(records[3].Frame[5], sum & 0xFF);
  }
}

TEST(SendPages, WholePagesAreNotLengthened) {
  TRig rig(Pages(256, 16));
  TByteBuffer buffer(Pattern(512));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(buffer.Size(), 512u);
  EXPECT_EQ(rig.Lines, Intro(512, 2));
  EXPECT_EQ(rig.WrittenBytes(), 2u * (7 + 256));
}

TEST(SendPages, ProgressFollowsThePagesAndMessagesRunBeforeEach) {
  TRig rig(Pages(64, 16));
  TByteBuffer buffer(Pattern(3 * 64));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 64, 5, buffer));
  // And every 20 ms of a longer wait (the line let go quiet after the last page).
  EXPECT_EQ(rig.Events,
            (std::vector<std::string>{"max 3", "pump", "pos 0", "pump", "pos 1", "pump", "pos 2", "pump"}));
}

TEST(SendPages, ThreeHundredChecksumErrorsGiveUp) {
  TRig rig(Pages(256, 16, {TFault{sim::fkNack, false, 1, 0, 300}}));
  TByteBuffer buffer(Pattern(256));
  EXPECT_EQ(trFailed, rig.Send(tmFlash, 256, 0, buffer));
  TLines expected = Intro(256, 1);
  for (int i = 1; i <= 300; ++i) expected.push_back(ChecksumLine(i));
  EXPECT_EQ(rig.Lines, expected);
  EXPECT_EQ(rig.WrittenBytes(), 300u * (7 + 256));
}

TEST(SendPages, PageNumberErrorEndsAtOnce) {
  TRig rig(Pages(256, 16, {TFault{sim::fkPageNumber, false, 1}}));
  TByteBuffer buffer(Pattern(1024));
  EXPECT_EQ(trFailed, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.Lines, Join(Intro(1024, 4), {"      Page number error."}));
  EXPECT_EQ(rig.WrittenBytes(), 7u + 256u);
}

TEST(SendPages, AttemptsStartAgainForEveryPage) {
  TRig rig(Pages(256, 16, {TFault{sim::fkNack, false, 1, 0, 5}, TFault{sim::fkNack, false, 2, 0, 1}}));
  TByteBuffer buffer(Pattern(512));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.Lines, Join(Intro(512, 2), {ChecksumLine(1), ChecksumLine(2), ChecksumLine(3), ChecksumLine(4),
                                            ChecksumLine(5), ChecksumLine(1)}));
  EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), Pattern(512));
}

TEST(SendPages, UnknownReplyCodeIsCountedAndRetried) {
  TRig rig(Pages(256, 16, {TFault{sim::fkCode, false, 1, 0, 1, 0, 0x45}}));
  TByteBuffer buffer(Pattern(256));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.Lines, Join(Intro(256, 1), {Format("      Unknown error (Cmd: 69) - %s 1/300.", Proba.c_str())}));
}

TEST(SendPages, BadStartByteFailsTheChecksumAndIsRepairedBeforeTheRepetition) {
  TRig rig(Pages(256, 16, {TFault{sim::fkBadStart, false, 1}}));
  TByteBuffer buffer(Pattern(256));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.Lines, Join(Intro(256, 1), {"   Sending page: 1/1...", "      Confirmation error - attempt 1/300.",
                                            "  pIsCorrectCheckSum error   ", "   Header error.. "}));
  EXPECT_EQ(rig.Line.Serial->Written[7 + 256], 0xFF) << "the repeated frame starts with 0xFF";
}

TEST(SendPages, NoReplyWaitsTheWholeTimeOutAndNamesEveryFailedCheck) {
  TRig rig(Pages(256, 16, {TFault{sim::fkDrop, false, 2}}));
  TByteBuffer buffer(Pattern(512));
  buffer.Data()[300] = 0;
  // Page 2's number and data sum must not add up to a multiple of 256, or the
  // cleared frame would still pass the checksum.
  const uint16_t sum = PageDataSum(buffer.Data() + 256, 256);
  ASSERT_NE((1 + (sum >> 8) + (sum & 0xFF)) % 256, 0);
  const uint32_t start = rig.Line.Clock.TickMs();
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.Lines, Join(Intro(512, 2), {"   Sending page: 2/2...", "      Confirmation error - attempt 1/300.",
                                            "  SocketWaitForData error   ", "  SocketRead error   ",
                                            "  pIsCorrectCheckSum error   "}));
  EXPECT_GE(rig.Line.Clock.TickMs() - start, 3022u);
}

TEST(SendPages, NoReplyToAnAllZeroFirstPageLeavesAFrameThatPassesTheChecksum) {
  TRig rig(Pages(256, 16, {TFault{sim::fkDrop, false, 1}}));
  TByteBuffer buffer(TBytes(256, 0));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.Lines, Join(Intro(256, 1), {"   Sending page: 1/1...", "      Confirmation error - attempt 1/300.",
                                            "  SocketWaitForData error   ", "  SocketRead error   "}));
}



// A reply that comes after its time-out answers the repetition of its own
// page; the answer to the repetition is still owed, and is taken off the line
// before the next page, so every later page gets its own reply.
TEST(SendPages, LateReplyIsTakenForItsOwnPageAndTheNextPagesStayInStep) {
  TRig rig(Pages(256, 16, {TFault{sim::fkLate, false, 1, 0, 1, 3100}}));
  TByteBuffer buffer(Pattern(768));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.Lines, Join(Intro(768, 3), NoReplyLines(1, 3, buffer.Data(), 256, 0)));
  EXPECT_EQ(rig.WrittenBytes(), 4u * (7 + 256)) << "page 1 twice, then pages 2 and 3 once";
  EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), Pattern(768));
  rig.Line.Clock.SleepMs(5000);
  EXPECT_EQ(rig.Line.Socket.BytesInQueue(), 0u) << "no reply left owing";
}

// Before every frame the line is cleaned, so a late reply cannot shift the
// replies of later pages: the device's refusal of a later page is that
// page's, and the page goes again.
TEST(SendPages, LateReplyFollowedByARefusalSendsTheRefusedPageAgain) {
  for (uint32_t later : {1u, 2u, 3u}) {
    TRig rig(Pages(256, 16, {TFault{sim::fkLate, false, 2, 0, 1, 4000}, TFault{sim::fkNack, false, 2 + later}}));
    TByteBuffer buffer(Pattern(256 * 6));
    EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer)) << later;
    EXPECT_EQ(rig.Lines, Join(Join(Intro(256 * 6, 6), NoReplyLines(2, 6, buffer.Data() + 256, 256, 1)),
                              {ChecksumLine(1)}))
        << later;
    EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), Pattern(256 * 6)) << later;
    const auto& records = rig.Line.Device.Records();
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[2 + later].Frame[3], 1 + later) << "the refused page is the one sent again";
    EXPECT_EQ(records[3 + later].Frame[3], 1 + later);
  }
}

TEST(SendPages, ALateReplyWithinItsTimeOutIsNoFault) {
  TRig rig(Pages(256, 16, {TFault{sim::fkLate, false, 2, 0, 1, 2500}}));
  TByteBuffer buffer(Pattern(768));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.Lines, Intro(768, 3));
}

// Noise before a reply costs that one attempt: the rest of the garbled reply
// is let go before the repetition, so the later reads are aligned again.
TEST(SendPages, StrayBytesBeforeAReplyCostOneAttempt) {
  for (uint32_t stray = 1; stray <= 6; ++stray) {
    TRig rig(Pages(256, 16, {TFault{sim::fkStray, false, 2, 0, 1, 0, 0, stray}}));
    TByteBuffer buffer(Pattern(1024));
    EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer)) << stray;
    EXPECT_EQ(rig.Lines, Join(Intro(1024, 4), GarbledReplyLines(2, 4))) << stray;
    EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), Pattern(1024)) << stray;
  }
}

// A reply sent twice, the copy waiting before the next frame, says what the
// reply said: it is let go, on any page and on the last.
TEST(SendPages, DoubledReplyIsHarmless) {
  for (uint32_t page : {2u, 4u}) {
    TRig rig(Pages(256, 16, {TFault{sim::fkDup, false, page}}));
    TByteBuffer buffer(Pattern(1024));
    EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer)) << page;
    EXPECT_EQ(rig.Lines, Intro(1024, 4)) << page;
    EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), Pattern(1024)) << page;
  }
}

// The copy of a reply that comes only after the next frame is written (12 ms
// later: after the next look at the line) comes sooner than the device could
// answer that frame, once one acknowledgement has shown the device's pace: it
// is let go, the frame's own answer is awaited, and a refused page is sent
// again instead of being skipped.
TEST(SendPages, ADelayedCopyOfAReplyNeverHidesARefusedPage) {
  struct TCase {
    uint32_t Doubled, Refused;  // 0: none refused
    TTransferResult Result;
    TLines Tail;
  };
  for (const TCase& c : {TCase{2, 0, trCompleted, {}}, TCase{2, 3, trCompleted, {ChecksumLine(1)}},
                         TCase{2, 4, trCompleted, {ChecksumLine(1)}}, TCase{2, 6, trCompleted, {ChecksumLine(1)}},
                         TCase{1, 0, trCompleted, {}}, TCase{1, 3, trCompleted, {ChecksumLine(1)}},
                         TCase{1, 6, trCompleted, {ChecksumLine(1)}}}) {
    sim::TDeviceOptions options = Pages(256, 16, {TFault{sim::fkDup, false, c.Doubled, 0, 1, 12}});
    if (c.Refused) options.Faults.push_back(TFault{sim::fkNack, false, c.Refused});
    options.LineRate = true;
    TRig rig(options);
    TByteBuffer buffer(Pattern(256 * 6));
    const std::string row = std::to_string(c.Doubled) + "/" + std::to_string(c.Refused);
    EXPECT_EQ(c.Result, rig.Send(tmFlash, 256, 0, buffer)) << row;
    EXPECT_EQ(rig.Lines, Join(Intro(256 * 6, 6), c.Tail)) << row;
    if (c.Result == trCompleted) {
      EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), Pattern(256 * 6)) << row;
    }
  }
}

// The quiet window after a page follows the device's pace: the wire time of
// the page and two replies plus the margin, or the longest answer the device
// has taken plus the margin when that is longer, never past the reply
// time-out (the page's wire time and 3 s).
TEST(QuietWindow, FollowsTheDevicesPaceUpToTheReplyTimeOut) {
  struct TRow {
    uint32_t PageSize, Baud, LongestReplyMs, Quiet;
  };
  const TRow rows[] = {
      {264, 115200, 0, 24 + 30},         // a device that answers at once: the wire time (278 bytes)
      {264, 115200, 20, 24 + 30},        // quicker than the wire time: still the wire time
      {264, 115200, 100, 100 + 30},      // a slow device: its own time
      {264, 115200, 2900, 2930},         // slower still
      {264, 115200, 5000, 23 + 3000},    // past the time-out: the time-out (the page and frame, 271 bytes)
      {32, 115200, 0, 3 + 30},           // an EEPROM page
      {264, 9600, 0, 289 + 30},          // a slow line: its wire time
      {264, 9600, 3500, 282 + 3000},     // capped by the slow line's own time-out
      {264, 0, 40, 40 + 30},             // no speed known: only the device's time
  };
  for (const TRow& r : rows) {
    TDevicePace pace;
    pace.LongestReplyMs = r.LongestReplyMs;
    EXPECT_EQ(QuietWindowMs(r.PageSize, r.Baud, pace), r.Quiet)
        << r.PageSize << " B at " << r.Baud << ", longest answer " << r.LongestReplyMs << " ms";
  }
}

// An early copy of the last answer, and then no answer to the frame (it was
// lost): the page goes again once the device's longest answer time and a
// margin have passed, not a whole reply time-out later; a guess that the copy
// was no answer costs that window. The device then holds every page.
TEST(SendPages, AWrongGuessCostsTheDevicesAnswerTimeNotATimeOut) {
  for (const uint32_t processingMs : {0u, 10u, 100u}) {
    sim::TDeviceOptions options =
        Pages(256, 16, {TFault{sim::fkDup, false, 2, 0, 1, 12 + processingMs}, TFault{sim::fkDrop, false, 3}});
    options.LineRate = true;
    options.ProcessingUs = processingMs * 1000;
    TRig rig(options);
    TByteBuffer buffer(Pattern(256 * 6));
    EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer)) << processingMs;
    EXPECT_EQ(rig.Lines, Join(Intro(256 * 6, 6), {"   Page 3/6 goes again: its answer came sooner than this device "
                                                  "answers a page."}))
        << processingMs;
    EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), Pattern(256 * 6)) << processingMs;
    std::vector<uint64_t> sent;
    for (const sim::TRecord& r : rig.Line.Device.Records())
      if (r.Frame[3] == 2) sent.push_back(r.TimeUs / 1000);
    ASSERT_EQ(sent.size(), 2u) << processingMs;
    // The copy comes within the page's wire time and answer (23 ms), the
    // device's time and the copy's 12 ms; then the device's longest answer
    // time (the same again) and the margin (30 ms); a message interval for
    // the rest: far from the reply time-out of 3 s.
    EXPECT_LT(sent[1] - sent[0], 12 + 2 * (23 + processingMs + 30) + 50) << processingMs;
    // Exactly: the copy comes 12 ms and the device's time after the frame;
    // the frame's own answer is then given the device's longest answer time
    // (its time and the wire's 23 ms) and the margin, not less (a slow
    // answer would be taken for none and its page sent twice), and not a
    // whole reply time-out; a poll slice for the rest.
    const uint64_t expected = 12 + processingMs + 23 + processingMs + BlcSettleMarginMs;
    EXPECT_GE(sent[1] - sent[0], expected) << processingMs;
    EXPECT_LE(sent[1] - sent[0], expected + BlcReplyPollMs) << processingMs;
  }
}

TEST(SendPages, BytesBeforeAPagesFirstFrameThatAreNoCopyOfTheLastReplyEndTheTransfer) {
  const TBytes nack = {0xFF, 0x42, 0, 0, 0, 0, 0x42}, ack = {0xFF, 0x41, 0, 0, 0, 0, 0x41};
  for (const TBytes& stale : {nack, TBytes{0x00}, TBytes{0xFF, 0x41, 0, 0}}) {
    TRig rig(Pages(256, 16));
    rig.OnPump = [&](int pump) {
      if (pump == 2) rig.Line.Serial->Inject(stale);
    };
    TByteBuffer buffer(Pattern(768));
    EXPECT_EQ(trFailed, rig.Send(tmFlash, 256, 0, buffer));
    EXPECT_EQ(rig.Lines, Join(Intro(768, 3), {OutOfStepLine}));
    EXPECT_EQ(rig.WrittenBytes(), 7u + 256) << "nothing of page 2 went out";
  }
  TRig rig(Pages(256, 16));
  rig.OnPump = [&](int pump) {
    if (pump == 2) {
      rig.Line.Serial->Inject(ack);
      rig.Line.Serial->Inject(ack);
    }
  };
  TByteBuffer buffer(Pattern(768));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer)) << "copies of the acknowledgement say nothing new";
}

TEST(SendPages, WhatWaitedBeforeTheTransferIsNoAnswer) {
  TRig rig(Pages(256, 16, {TFault{sim::fkDrop, false, 1}}));
  rig.Line.Serial->Inject({0xFF, 0x41, 0, 0, 0, 0, 0x41});
  TByteBuffer buffer(Pattern(256));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.Lines, Join(Intro(256, 1), NoReplyLines(1, 1, buffer.Data(), 256, 0)));
}

// Page numbers travel in 16 bits: a transfer that would pass 65535 is
// refused before anything is sent, instead of overwriting its first pages.
TEST(SendPages, PageNumbersStayWithinSixteenBits) {
  {
    TRig rig(Pages(8, 65536));
    TByteBuffer buffer(Pattern(16));
    EXPECT_EQ(trCompleted, rig.Send(tmFlash, 8, 65534, buffer));
    const auto& records = rig.Line.Device.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].Frame[2], 0xFF);
    EXPECT_EQ(records[1].Frame[3], 0xFF);
  }
  struct TCase {
    int32_t FirstPage;
    uint32_t Pages;
    const char* Line;
  };
  for (const TCase& c : {TCase{65535, 2, "   Page numbers out of range: 2 pages from page 65535 would pass 65535."},
                         TCase{0, 65537, "   Page numbers out of range: 65537 pages from page 0 would pass 65535."},
                         TCase{-1, 1, "   Page numbers out of range: 1 pages from page -1 would pass 65535."}}) {
    TRig rig(Pages(1, 65536));
    TByteBuffer buffer(Pattern(c.Pages - 1));
    buffer.SetSize(c.Pages);
    EXPECT_EQ(trFailed, rig.Send(tmFlash, 1, c.FirstPage, buffer));
    EXPECT_EQ(rig.Lines, Join(Intro(static_cast<int>(c.Pages), static_cast<int>(c.Pages)), {c.Line}));
    EXPECT_EQ(rig.WrittenBytes(), 0u);
  }
}

TEST(SendPages, StopDuringAReplyWaitEndsItAtOnce) {
  TRig rig(Pages(256, 16, {TFault{sim::fkDrop, false, 2}}));
  uint32_t requestedAt = 0;
  rig.Line.Clock.AfterSleep = [&](uint32_t now) {
    if (rig.Line.Device.Records().size() == 2 && requestedAt == 0) requestedAt = now + 1000;
    if (requestedAt != 0 && now >= requestedAt) rig.Stop.Request();
  };
  TByteBuffer buffer(Pattern(768));
  EXPECT_EQ(trStopped, rig.Send(tmFlash, 256, 0, buffer));
  // Within a slice of the wait, and then the quiet window in which the
  // device's owed answer would come.
  EXPECT_LE(rig.Line.Clock.TickMs() - requestedAt, 50u + SettleTimeMs(256, 115200));
  EXPECT_GE(rig.Line.Clock.TickMs() - requestedAt, SettleTimeMs(256, 115200));
  EXPECT_EQ(rig.Lines, Intro(768, 3)) << "a stopped wait is no failed attempt";
  EXPECT_EQ(rig.WrittenBytes(), 2u * (7 + 256));
}

// An answer merely quicker than this device has answered before (its write
// took less time this once) is its page's own: only one sooner than that by
// more than half a page's wire time (and the host's timing noise) is taken
// for a copy of the last answer. Pages 0 to 3 take the device longer than
// the rest; page 4's answer, quicker than any before by up to 40 ms of its
// 89 ms wire time, is taken at once and nothing is sent twice. An answer as
// much sooner as a copy comes is not (the test above).
TEST(SendPages, AnAnswerMerelyQuickerThanTheDevicesUsualIsItsPagesOwn) {
  for (const uint32_t quickerMs : {1u, 20u, 40u}) {
    std::vector<TFault> slower;  // the session's pages 1 to 4 (indexes 0 to 3)
    for (uint32_t page = 1; page <= 4; ++page) slower.push_back(TFault{sim::fkLate, false, page, 0, 1, quickerMs});
    sim::TDeviceOptions options = Pages(1024, 16, slower);
    options.LineRate = true;
    options.ProcessingUs = 20000;
    TRig rig(options);
    TByteBuffer buffer(Pattern(1024 * 8));
    EXPECT_EQ(trCompleted, rig.Send(tmFlash, 1024, 0, buffer)) << quickerMs;
    EXPECT_EQ(rig.Lines, Intro(1024 * 8, 8)) << quickerMs << " ms quicker: no page goes again";
    std::vector<uint32_t> frames;
    for (const sim::TRecord& r : rig.Line.Device.Records()) frames.push_back(r.Frame[3]);
    EXPECT_EQ(frames, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7})) << quickerMs << " ms quicker: each page once";
    EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), Pattern(1024 * 8)) << quickerMs;
  }
}

// The last page is left only once the line has gone quiet: a copy of its
// answer that comes behind it (10 ms later, within the device's pace and
// the margin) is taken off the line before the transfer ends, not left for
// whatever is asked next (the restart, another section), and the pages'
// exchange is in step.
TEST(SendPages, TheLastPageWaitsForTheLineToGoQuiet) {
  sim::TDeviceOptions options = Pages(256, 16, {TFault{sim::fkDup, false, 6, 0, 1, 10}});
  options.LineRate = true;
  options.ProcessingUs = 20000;
  TRig rig(options);
  TByteBuffer buffer(Pattern(256 * 6));
  EXPECT_EQ(trCompleted, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.Lines, Intro(256 * 6, 6));
  rig.Line.Clock.SleepMs(500);  // long past anything the device could still send
  EXPECT_EQ(rig.Line.Socket.BytesInQueue(), 0u) << "the copy was taken before the transfer ended";
}

// A slow device's answer owed when a stop ends the wait comes within the
// quiet window its own pace sets (not the wire time's): the wait after the
// stop lasts that long, and the answer is taken off the line, not left for
// whatever the next run asks.
TEST(SendPages, AStoppedTransferWaitsOutTheSlowDevicesOwedAnswer) {
  sim::TDeviceOptions options = Pages(256, 16);
  options.LineRate = true;
  options.ProcessingUs = 200000;
  TRig rig(options);
  uint32_t requestedAt = 0;
  rig.Line.Clock.AfterSleep = [&](uint32_t now) {
    // Page 2 is out (its frame and page at the device): stop while its answer is awaited.
    if (requestedAt == 0 && rig.Line.Device.Records().size() == 2 && !rig.Line.Serial->InWrite) {
      requestedAt = now;
      rig.Stop.Request();
    }
  };
  TByteBuffer buffer(Pattern(768));
  EXPECT_EQ(trStopped, rig.Send(tmFlash, 256, 0, buffer));
  ASSERT_NE(requestedAt, 0u);
  const uint32_t after = rig.Line.Clock.TickMs() - requestedAt;
  // The owed answer comes after the device's 200 ms; then the line must stay
  // quiet for the window its pace sets (page 1's answer: the device's 200 ms,
  // the wire's 23 ms and the margin), not the wire's 54 ms.
  const uint32_t window = 200 + 23 + BlcSettleMarginMs;
  EXPECT_GE(after, 200 + window - 10);
  EXPECT_LE(after, 200 + 23 + window + 50);
  EXPECT_EQ(rig.Line.Socket.BytesInQueue(), 0u) << "the owed answer came and was taken";
}

TEST(SendPages, StopBetweenPagesSendsNothingMore) {
  TRig rig(Pages(256, 16));
  rig.OnPump = [&](int pump) {
    if (pump == 3) rig.Stop.Request();
  };
  TByteBuffer buffer(Pattern(1024));
  EXPECT_EQ(trStopped, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.WrittenBytes(), 2u * (7 + 256));
  EXPECT_EQ(rig.Lines, Intro(1024, 4));
}

// A stop never cuts a frame that the line is taking; one that the line has
// stopped taking it ends once nothing has gone out for a piece's time-out.
TEST(SendPages, StopEndsAWriteThatTheLineDoesNotTake) {
  TRig rig(Pages(256, 16));
  rig.Line.Serial->WriteLimit = 100;
  rig.Line.Serial->WriteStallMs = 655000;
  rig.Line.Clock.AfterSleep = [&](uint32_t now) {
    if (now >= 2000) rig.Stop.Request();
  };
  TByteBuffer buffer(Pattern(256));
  EXPECT_EQ(trStopped, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_LE(rig.Line.Clock.TickMs(), 2010u + SettleTimeMs(256, 115200)) << "the write, then the owed answer's window";
}

TEST(SendPages, StopLetsAFrameThatTheLineTakesGoOutWhole) {
  TRig rig(Pages(256, 16));
  rig.Line.Serial->WritesTakeWireTime = true;
  rig.Line.Clock.AfterSleep = [&](uint32_t) {
    if (rig.Line.Serial->InWrite && rig.WrittenBytes() > 7 + 256 + 100) rig.Stop.Request();
  };
  TByteBuffer buffer(Pattern(768));
  EXPECT_EQ(trStopped, rig.Send(tmFlash, 256, 0, buffer));
  EXPECT_EQ(rig.WrittenBytes(), 2u * (7 + 256)) << "the second page whole, the third not begun";
  const auto& records = rig.Line.Device.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Reply, 0x41) << "the device took it";
  EXPECT_EQ(rig.Line.Serial->PurgedBytes + rig.Line.Socket.BytesInQueue(), 0u)
      << "its answer was let come before the transfer ended";
}

TEST(SendPages, ShortWritesAndBadArgumentsEndWithoutSending) {
  {
    TRig rig(Pages(256, 16));
    rig.Line.Serial->WriteLimit = 100;
    TByteBuffer buffer(Pattern(256));
    EXPECT_EQ(trFailed, rig.Send(tmFlash, 256, 0, buffer));
    EXPECT_EQ(rig.Lines, Intro(256, 1));
  }
  {
    TRig rig;
    TByteBuffer buffer(Pattern(256));
    EXPECT_EQ(trFailed, rig.Send(static_cast<TTargetMemory>(3), 256, 0, buffer));
    EXPECT_EQ(rig.WrittenBytes(), 0u);
    EXPECT_EQ(rig.Lines, Intro(256, 1));
  }
  for (uint32_t pageSize : {0u, 65537u, 0xFFFFFFFFu}) {
    TRig rig;
    TByteBuffer buffer(Pattern(100));
    EXPECT_EQ(trFailed, rig.Send(tmFlash, pageSize, 0, buffer));
    EXPECT_EQ(rig.Lines, (TLines{Intro(100, 0)[0], Format("   Invalid page size: %u.", pageSize)}));
    EXPECT_EQ(buffer.Size(), 100u) << "nothing reserved for a hostile page size";
    EXPECT_EQ(rig.WrittenBytes(), 0u);
  }
}

TEST(TransmitTimeMs, ASpeedOfZeroHasNoWireTime) {
  EXPECT_EQ(TransmitTimeMs(271, 0), 0u);
  EXPECT_EQ(SettleTimeMs(256, 0), BlcSettleMarginMs);
}

TEST(TransmitTimeMs, ReplyTimeOutTable) {
  struct TRow {
    uint32_t PageSize;
    uint32_t Ms[6];
  };
  const uint32_t bauds[6] = {2400, 9600, 19200, 57600, 115200, 1000000};
  for (const TRow& row : {TRow{264, {4129, 3282, 3141, 3047, 3023, 3002}}, TRow{256, {4095, 3273, 3136, 3045, 3022, 3002}},
                          TRow{128, {3562, 3140, 3070, 3023, 3011, 3001}}})
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(ReplyTimeoutMs(row.PageSize, bauds[i]), row.Ms[i]) << row.PageSize << " @ " << bauds[i];
}

}  // namespace
}  // namespace kelvo
