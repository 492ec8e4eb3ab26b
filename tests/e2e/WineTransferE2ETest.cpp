// The Windows build's end-to-end transfer: SendPages through the Win32
// serial calls into a COM port that the test driver (wine-sim-test) has
// mapped to the simulator's pseudo-terminal. The driver compares the
// device's memories with the buffers this program saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/BlcFrame.h"
#include "protocol/PageTransfer.h"
#include "serial/COMSocket.h"
#include "support/Bytes.h"
#include "support/TransferHost.h"
#include "support/TransferLines.h"

namespace kelvo {
namespace {

TEST(WineTransfer, ThreeMemoriesThroughTheWin32SerialCalls) {
  const char* port = std::getenv("KELVO_TEST_PORT");
  const char* out = std::getenv("KELVO_TEST_OUT");
  if (!port || !out) GTEST_SKIP() << "run by wine-sim-test, which provides the COM port";
  using namespace test;
  TLineTransferHost host;
  ASSERT_TRUE(host.Socket.Connect(port, 115200));
  EXPECT_EQ(host.Socket.CurrentBaudRate(), 115200u);
  TByteBuffer flash(Pattern(264 * 4 + 10, 1)), eeprom(Pattern(32 * 5, 2)), rbf(Pattern(264 * 2, 3));
  EXPECT_EQ(host.Send(tmFlash, 264, 0, flash), trCompleted);
  EXPECT_EQ(host.Send(tmEeprom, 32, 0, eeprom), trCompleted);
  EXPECT_EQ(host.Send(tmFlashRbf, 264, 0, rbf), trCompleted);
  flash.SaveToFile(std::string(out) + "\\flash.bin");
  eeprom.SaveToFile(std::string(out) + "\\eeprom.bin");
  rbf.SaveToFile(std::string(out) + "\\flash_rbf.bin");
  // The reply wait through the Win32 calls ends on the reply's arrival (the
  // read that the driver ends when a byte comes), not at the end of a 10 ms
  // slice: the middle of 21 round trips, so that one slow moment of the
  // machine does not count. It keeps its time-out.
  TBlcFrame request{};
  request.InitFrame();
  request.SetCommand(blcAckVersion);
  request.SetCheckSum();
  std::vector<int64_t> roundTripsUs;
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(host.Socket.PurgeInput());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(host.Socket.Write(request.Bytes, BlcFrameSize), BlcFrameSize);
    ASSERT_TRUE(host.Socket.WaitForData(BlcFrameSize, 3000, nullptr, 10));
    uint8_t reply[BlcFrameSize];
    EXPECT_EQ(host.Socket.Read(reply, BlcFrameSize), BlcFrameSize);
    roundTripsUs.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent).count());
  }
  std::sort(roundTripsUs.begin(), roundTripsUs.end());
  std::printf("version round trip, median of 21: %.2f ms (fastest %.2f, slowest %.2f)\n", roundTripsUs[10] / 1000.0,
              roundTripsUs[0] / 1000.0, roundTripsUs[20] / 1000.0);
  // Measured with the performance counter: Wine's GetTickCount may stand
  // still for several milliseconds.
  EXPECT_LT(roundTripsUs[10], 5000) << "median round trip of a reply that comes at once";
  const uint32_t before = SystemClock().TickMs();
  EXPECT_FALSE(host.Socket.WaitForData(BlcFrameSize, 200, nullptr, 10));
  EXPECT_GE(SystemClock().TickMs() - before, 200u);
  // The restart tells the simulator to write its memories and end.
  TBlcFrame restart{};
  restart.InitFrame();
  restart.SetCommand(blcRestart);
  restart.SetCheckSum();
  EXPECT_EQ(host.Socket.Write(restart.Bytes, BlcFrameSize), BlcFrameSize);
  EXPECT_TRUE(host.Socket.Close());
  for (const std::string& line : host.Lines) std::printf("%s\n", line.c_str());
  // The simulator's faults (tests/CMakeLists.txt): a refusal on every third
  // page of the session (flash 3, EEPROM 1 and 4, flash_rbf 2), no reply to
  // flash page 2, noise before the reply to flash page 4, and the reply to
  // EEPROM page 3 sent twice.
  const std::vector<uint8_t> padded = Padded(Pattern(264 * 4 + 10, 1), 264);
  // A repeat that a busy host's timing may bring is no part of the scenario.
  EXPECT_EQ(WithoutRepeats(host.Lines),
            Join(Join(Join(Join(Join(Intro(1066, 5), NoReplyLines(2, 5, padded.data() + 264, 264, 1)),
                                {ChecksumLine(1)}),
                           GarbledReplyLines(4, 5)),
                      Join(Intro(160, 5), {ChecksumLine(1), ChecksumLine(1)})),
                 Join(Intro(528, 2), {ChecksumLine(1)})));
}

}  // namespace
}  // namespace kelvo
