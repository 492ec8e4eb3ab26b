/*
 * Tests the COM socket against a virtual serial line and a virtual clock. They cover which port
 * texts open anything, the fixed line settings and time-outs that Connect writes, refusals while a
 * port is held or stuck, reads that take only queued bytes, waits that look once per interval and
 * once more at the time-out, purges, stop requests and the tick wrap. Each test builds its own
 * TVirtualLine. Its Serial counters (Opens, SystemCalls, PurgedBytes) show what reached the
 * device, and its Clock's AfterSleep hook lets a test act at a chosen virtual tick.
 */
#include "serial/COMSocket.h"

#include <gtest/gtest.h>

#include "support/VirtualRig.h"

namespace kelvo {
namespace {

using test::TVirtualLine;

TEST(COMSocket, NewObjectIsClosedWithNoPortAndNoSpeed) {
  TVirtualLine line;
  EXPECT_FALSE(line.Socket.IsOpen());
  EXPECT_EQ(line.Socket.PortNumber(), 0);
  EXPECT_EQ(line.Socket.CurrentBaudRate(), 0u);
  EXPECT_TRUE(line.Socket.Close());
}

TEST(COMSocket, PortTextsThatNameNoPortOpenNothing) {
  // Lower case, a missing or zero number, stray text before or after, and the empty string each
  // fail both SetPort and Connect, and no open reaches the device.
  for (const char* text : {"com3", "COM", "COM0", "COMx", "COM3 ", "COM3a", " COM3", ""}) {
    TVirtualLine line;
    EXPECT_FALSE(line.Socket.SetPort(text)) << '"' << text << '"';
    EXPECT_FALSE(line.Socket.Connect(text, 9600)) << '"' << text << '"';
    EXPECT_EQ(line.Serial->Opens, 0u);
  }
  TVirtualLine line;
  // A space after COM is accepted. "COM-1" also passes SetPort, but Open then fails, while the
  // device path is still built from the text as given.
  ASSERT_TRUE(line.Socket.SetPort("COM 3"));
  EXPECT_EQ(line.Socket.PortNumber(), 3);
  EXPECT_FALSE(line.Socket.SetPort("com7"));
  EXPECT_EQ(line.Socket.PortNumber(), 3) << "a text without COM leaves the number";
  EXPECT_TRUE(line.Socket.SetPort("COM-1"));
  EXPECT_FALSE(line.Socket.Open());
  EXPECT_EQ(line.Socket.DevicePath(), "\\\\.\\COM-1");
}

TEST(COMSocket, ConnectSetsTheStandardLineAndReadsItBack) {
  TVirtualLine line;
  // The device starts with flow control, DTR/RTS control and parity set, so the checks below show
  // that Connect overwrites them rather than keeping them.
  line.Serial->Line.fOutX = line.Serial->Line.fInX = true;
  line.Serial->Line.fDtrControl = line.Serial->Line.fRtsControl = 1;
  line.Serial->Line.Parity = 2;
  ASSERT_TRUE(line.Socket.Connect("COM3", 115200));
  EXPECT_EQ(line.Serial->OpenedPath, "\\\\.\\COM3");
  const TLineSettings& s = line.Serial->Line;
  EXPECT_EQ(s.BaudRate, 115200u);
  EXPECT_EQ(s.ByteSize, 8);
  EXPECT_EQ(s.Parity, 0);
  EXPECT_EQ(s.StopBits, 0);
  EXPECT_TRUE(s.fBinary);
  // Every software and hardware flow-control flag and every error-handling flag ends up cleared.
  EXPECT_FALSE(s.fOutX || s.fInX || s.fOutxCtsFlow || s.fOutxDsrFlow || s.fDsrSensitivity || s.fNull ||
               s.fErrorChar || s.fAbortOnError);
  EXPECT_EQ(s.fDtrControl, 0);
  EXPECT_EQ(s.fRtsControl, 0);
  EXPECT_EQ(line.Serial->InQueueSize, 1024u);
  EXPECT_EQ(line.Serial->OutQueueSize, 1024u);
  const TCommTimeouts& t = line.Serial->Timeouts;
  // With these values a read of 7 bytes may take up to 100 + 7 × 10 = 170 ms in total.
  EXPECT_EQ(t.ReadIntervalTimeout, 100u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 10u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 10u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
  EXPECT_EQ(line.Socket.CurrentBaudRate(), 115200u);
}

TEST(COMSocket, OpenPortRefusesAnotherPortOrConnect) {
  TVirtualLine line;
  ASSERT_TRUE(line.Socket.Connect("COM3", 9600));
  EXPECT_FALSE(line.Socket.SetPort("COM4"));
  // While the port is open, a second Connect fails even at another speed, and the first speed is
  // kept.
  EXPECT_FALSE(line.Socket.Connect("COM3", 115200));
  EXPECT_TRUE(line.Socket.IsOpen());
  EXPECT_EQ(line.Socket.PortNumber(), 3);
  EXPECT_EQ(line.Socket.CurrentBaudRate(), 9600u);
}

TEST(COMSocket, RefusedSpeedLeavesThePortOpenForTheCallerToClose) {
  TVirtualLine line;
  line.Serial->RefusedBauds = {250000};
  // The refused speed fails Connect, but the port stays open, and it is only after Close that a
  // new Connect succeeds.
  EXPECT_FALSE(line.Socket.Connect("COM3", 250000));
  EXPECT_TRUE(line.Socket.IsOpen());
  EXPECT_TRUE(line.Socket.Close());
  EXPECT_TRUE(line.Socket.Connect("COM3", 115200));
}

TEST(COMSocket, ASpeedOfZeroIsRefusedBeforeAnythingIsOpened) {
  TVirtualLine line;
  line.Serial->RefusedBauds.clear();  // a driver that would take it
  EXPECT_FALSE(line.Socket.Connect("COM3", 0));
  EXPECT_FALSE(line.Socket.IsOpen());
  EXPECT_EQ(line.Serial->Opens, 0u);
}

TEST(COMSocket, FailedCloseKeepsThePortAndRefusesToReopen) {
  TVirtualLine line;
  ASSERT_TRUE(line.Socket.Connect("COM3", 9600));
  line.Serial->CloseFails = true;
  EXPECT_FALSE(line.Socket.Close());
  EXPECT_TRUE(line.Socket.IsOpen());
  // While Close keeps failing, Open does not replace the handle that is still open.
  EXPECT_FALSE(line.Socket.Open()) << "the stuck handle is not replaced";
  line.Serial->CloseFails = false;
  EXPECT_TRUE(line.Socket.Close());
}

TEST(COMSocket, ReadTakesOnlyWhatIsQueuedAndNoCallWhenThereIsNothingToDo) {
  TVirtualLine line;
  uint8_t buffer[16];
  // A closed port, a zero count and a zero-length write make no system call.
  EXPECT_EQ(line.Socket.Read(buffer, 7), 0u);
  EXPECT_EQ(line.Serial->SystemCalls, 0u) << "closed port: no system call";
  ASSERT_TRUE(line.Socket.Connect("COM3", 9600));
  const uint32_t calls = line.Serial->SystemCalls;
  EXPECT_EQ(line.Socket.Read(buffer, 0), 0u);
  EXPECT_EQ(line.Socket.Write(buffer, 0), 0u);
  EXPECT_EQ(line.Serial->SystemCalls, calls);
  // With 10 bytes queued, the first read takes 7 and the second gets only the 3 that are left, so
  // buffer[2] holds 10.
  line.Serial->Inject({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(line.Socket.Read(buffer, 7), 7u);
  EXPECT_EQ(line.Socket.BytesInQueue(), 3u);
  EXPECT_EQ(line.Socket.Read(buffer, 7), 3u);
  EXPECT_EQ(buffer[2], 10);
}

// A wait looks at the queue once per interval, and once more when its time
// is up: a process stopped past the time-out (SIGSTOP, a suspended laptop)
// finds the answer that came meanwhile.
TEST(COMSocket, WaitForDataLooksOncePerIntervalAndOnceMoreAtTheTimeOut) {
  TVirtualLine line;
  ASSERT_TRUE(line.Socket.Connect("COM3", 9600));
  uint32_t calls = line.Serial->SystemCalls;
  EXPECT_FALSE(line.Socket.WaitForData(7, 0));
  EXPECT_EQ(line.Serial->SystemCalls - calls, 1u) << "a time-out of 0 looks at the queue once";
  uint32_t elapsed = 12345;
  // A wait for 0 bytes succeeds at once and reports 0 elapsed.
  EXPECT_TRUE(line.Socket.WaitForData(0, 100, &elapsed));
  EXPECT_EQ(elapsed, 0u);
  calls = line.Serial->SystemCalls;
  const uint32_t start = line.Clock.TickMs();
  elapsed = 777;
  // 3000 ms at one look per 10 ms is 300 looks, plus the final look at the time-out, which makes
  // 301.
  EXPECT_FALSE(line.Socket.WaitForData(7, 3000, &elapsed, 10));
  EXPECT_EQ(line.Clock.TickMs() - start, 3000u);
  EXPECT_EQ(line.Serial->SystemCalls - calls, 301u) << "one look per 10 ms, and one at the end";
  EXPECT_EQ(elapsed, 777u) << "no elapsed time on a time-out";
  line.Serial->Inject({1, 2, 3, 4, 5, 6, 7});
  EXPECT_TRUE(line.Socket.WaitForData(7, 3000, &elapsed));
  EXPECT_EQ(line.Socket.BytesInQueue(), 7u) << "the wait reads nothing";
  line.Socket.PurgeInput();
  // The process stands still for 5 s 250 ms into a wait; the bytes came meanwhile.
  bool frozen = false;
  // start dates from before the 3000 ms wait, so this fires 250 ms into the next wait. It injects
  // the reply and then jumps the clock 5000 ms, so only the final look at the time-out can find
  // the 7 bytes.
  line.Clock.AfterSleep = [&](uint32_t now) {
    if (frozen || now - start < 3000 + 250) return;
    frozen = true;
    line.Serial->Inject({1, 2, 3, 4, 5, 6, 7});
    line.Clock.SleepMs(5000);
  };
  EXPECT_TRUE(line.Socket.WaitForData(7, 3000, &elapsed));
  EXPECT_TRUE(frozen);
}

TEST(COMSocket, PurgeDiscardsWhatWaitsAndWhatTheDeviceHasSentByNow) {
  TVirtualLine line;
  EXPECT_FALSE(line.Socket.PurgeInput()) << "closed";
  ASSERT_TRUE(line.Socket.Connect("COM3", 115200));
  line.Serial->Inject({1, 2, 3});
  const uint8_t request[7] = {0xFF, 0x45, 0, 0, 0, 0, 0x45};
  line.Socket.Write(request, 7);
  // PurgedBytes of 10 counts the 3 injected bytes plus 7 more that the virtual device put in the
  // input after the 7-byte write, so the purge drops both.
  EXPECT_TRUE(line.Socket.PurgeInput());
  EXPECT_EQ(line.Socket.BytesInQueue(), 0u);
  EXPECT_EQ(line.Serial->PurgedBytes, 3u + 7u);
}

TEST(COMSocket, StopRequestEndsAWaitAtTheNextLook) {
  TVirtualLine line;
  ASSERT_TRUE(line.Socket.Connect("COM3", 9600));
  TStopRequest stop;
  line.Clock.AfterSleep = [&](uint32_t now) {
    // The wait ends exactly when the hook requests the stop, with no further interval. The stop
    // stays set, so the later wait fails even with 7 bytes queued.
    if (now >= 1000) stop.Request();
  };
  const uint32_t start = line.Clock.TickMs();
  EXPECT_FALSE(line.Socket.WaitForData(7, 3000, nullptr, 10, &stop));
  EXPECT_EQ(line.Clock.TickMs() - start, 1000u);
  line.Serial->Inject({1, 2, 3, 4, 5, 6, 7});
  EXPECT_FALSE(line.Socket.WaitForData(7, 3000, nullptr, 10, &stop)) << "a stopped run waits for nothing";
}

TEST(COMSocket, WaitAcrossTheTickWrapLastsItsWholeTimeOut) {
  // The clock starts 50 ms before the 32-bit tick counter wraps, and the elapsed time still counts
  // a full 3000 ms across the wrap.
  TVirtualLine line({}, 0xFFFFFFFFu - 50);
  ASSERT_TRUE(line.Socket.Connect("COM3", 9600));
  const uint32_t start = line.Clock.TickMs();
  EXPECT_FALSE(line.Socket.WaitForData(7, 3000));
  EXPECT_EQ(static_cast<uint32_t>(line.Clock.TickMs() - start), 3000u);
}

}  // namespace
}  // namespace kelvo
