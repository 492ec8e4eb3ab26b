// TCOMSocket with the POSIX backend, on real pseudo-terminals.
#include <atomic>
#include <utility>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/Watchdog.h"
#include "serial/COMSocket.h"
#include "serial/posix/PosixSerialDevice.h"

namespace kelvo {
namespace {

// A pseudo-terminal whose master end the test holds, like a device would.
class TPty {
 public:
  TPty() {
    char name[256] = {};
    EXPECT_EQ(openpty(&Master, &Slave, name, nullptr, nullptr), 0);
    Path = name;
  }
  ~TPty() {
    CloseSlave();
    CloseMaster();
  }
  void CloseSlave() {
    if (Slave >= 0) close(Slave);
    Slave = -1;
  }
  void CloseMaster() {
    if (Master >= 0) close(Master);
    Master = -1;
  }
  // Everything the host sends, until count bytes came or a second passed.
  std::vector<uint8_t> ReadMaster(size_t count) {
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{Master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buffer[512];
      const ssize_t n = read(Master, buffer, sizeof buffer);
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  int Master = -1;
  int Slave = -1;  // held like the simulator does, so the line stays up
  std::string Path;
};

std::vector<uint8_t> AllByteValues() {
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

TEST(PosixSerial, ConnectMakesADefaultTerminalLineFullyRawBothWays) {
  TPty pty;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.Slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO) << "a fresh terminal echoes";
  ASSERT_TRUE(before.c_lflag & ICANON);
  TCOMSocket port;
  ASSERT_TRUE(port.Connect(pty.Path, 115200));
  termios after{};
  ASSERT_EQ(tcgetattr(pty.Slave, &after), 0);
  EXPECT_FALSE(after.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
  EXPECT_FALSE(after.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP));
  EXPECT_FALSE(after.c_oflag & OPOST);
  EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(after.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  EXPECT_TRUE(after.c_cflag & CLOCAL);
  EXPECT_TRUE(after.c_cflag & CREAD);

  const std::vector<uint8_t> bytes = AllByteValues();
  EXPECT_EQ(port.Write(bytes.data(), 256), 256u);
  EXPECT_EQ(pty.ReadMaster(256), bytes);
  ASSERT_EQ(write(pty.Master, bytes.data(), 256), 256);
  ASSERT_TRUE(port.WaitForData(256, 1000));
  std::vector<uint8_t> back(300, 0xEE);
  EXPECT_EQ(port.Read(back.data(), 300), 256u);
  back.resize(256);
  EXPECT_EQ(back, bytes);
}

TEST(PosixSerial, EverySpeedOfTheSpeedBoxIsSetAndReadBack) {
  TPty pty;
  TCOMSocket port;
  for (uint32_t baud : {2400u, 4800u, 9600u, 19200u, 28800u, 38400u, 57600u, 115200u, 230400u, 250000u, 500000u, 1000000u}) {
    ASSERT_TRUE(port.Connect(pty.Path, baud)) << baud;
    EXPECT_EQ(port.CurrentBaudRate(), baud);
    EXPECT_TRUE(port.Close());
  }
}

TEST(PosixSerial, ReadTakesWhatIsWaitingAndTheWaitReadsNothing) {
  TPty pty;
  TCOMSocket port;
  ASSERT_TRUE(port.Connect(pty.Path, 9600));
  uint8_t buffer[16];
  EXPECT_EQ(port.Read(buffer, 7), 0u) << "nothing waiting: at once, nothing";
  EXPECT_FALSE(port.WaitForData(7, 30));
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(write(pty.Master, ten, 10), 10);
  ASSERT_TRUE(port.WaitForData(10, 1000));
  EXPECT_EQ(port.BytesInQueue(), 10u);
  EXPECT_EQ(port.Read(buffer, 7), 7u);
  EXPECT_EQ(port.BytesInQueue(), 3u);
}

TEST(PosixSerial, WhatWasWaitingBeforeOpenIsDropped) {
  TPty pty;
  const uint8_t stale[4] = {9, 9, 9, 9};
  ASSERT_EQ(write(pty.Master, stale, 4), 4);
  TCOMSocket port;
  ASSERT_TRUE(port.Connect(pty.Path, 9600));
  EXPECT_EQ(port.BytesInQueue(), 0u);
}

TEST(PosixSerial, SecondOpenIsRefusedUntilTheFirstCloses) {
  TPty pty;
  TCOMSocket first, second;
  ASSERT_TRUE(first.Connect(pty.Path, 9600));
  EXPECT_FALSE(second.Connect(pty.Path, 9600));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_TRUE(first.Close());
  EXPECT_TRUE(second.Connect(pty.Path, 9600)) << "exclusive use is given up on close";
}

TEST(PosixSerial, PortTextMustBeAnAbsolutePath) {
  TPty pty;
  TCOMSocket port;
  for (const char* text : {"", "ttyUSB0", "COM3", "/"}) EXPECT_FALSE(port.SetPort(text)) << text;
  EXPECT_FALSE(port.Connect("/dev/no-such-serial-port", 9600));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.Connect("/etc/hostname", 9600)) << "a file is no serial line";
  EXPECT_FALSE(port.IsOpen());
  ASSERT_TRUE(port.Connect(pty.Path, 9600));
  EXPECT_FALSE(port.SetPort("/dev/ttyS0")) << "refused while open";
  EXPECT_EQ(port.DevicePath(), pty.Path);
}

// The speed changes on the open port: another program that asks for the
// port in between (a modem manager probing new serial lines) is refused all
// along, and the line runs at the new speed.
TEST(PosixSerial, SpeedChangesOnThePortItHolds) {
  TPty pty;
  TCOMSocket port, other;
  ASSERT_TRUE(port.Connect(pty.Path, 9600));
  EXPECT_TRUE(port.ChangeBaudRate(115200));
  EXPECT_EQ(port.CurrentBaudRate(), 115200u);
  termios tio{};
  ASSERT_EQ(tcgetattr(pty.Master, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_FALSE(other.Connect(pty.Path, 9600)) << "still held";
  EXPECT_EQ(other.LastError().Fault, pfBusy);
  EXPECT_FALSE(port.ChangeBaudRate(0));
  EXPECT_EQ(port.CurrentBaudRate(), 115200u) << "a refused speed leaves the line as it was";
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.ChangeBaudRate(9600)) << "only an open port";
}

TEST(PosixSerial, HungUpLineMakesWritesShortAndReadsEmptyWithoutBlocking) {
  TPty pty;
  TCOMSocket port;
  ASSERT_TRUE(port.Connect(pty.Path, 115200));
  pty.CloseSlave();
  pty.CloseMaster();
  const std::vector<uint8_t> page(264, 0x42);
  EXPECT_LT(port.Write(page.data(), 264), 264u) << "short, not a hang";
  uint8_t buffer[7];
  EXPECT_EQ(port.Read(buffer, 7), 0u);
  EXPECT_FALSE(port.WaitForData(7, 200));
  EXPECT_TRUE(port.Close());
}

// Each way of meeting a hung-up line says the port went away, the speed
// switch included: the run ends as the port's failure, not as a refusal of
// the line settings.
TEST(PosixSerial, AHungUpLineIsAPortThatWentAway) {
  const std::vector<std::pair<const char*, std::function<void(TCOMSocket&)>>> meetings = {
      {"a write", [](TCOMSocket& p) { p.Write("x", 1); }},
      {"a wait", [](TCOMSocket& p) { p.WaitForData(7, 50); }},
      {"a speed change", [](TCOMSocket& p) { EXPECT_FALSE(p.ChangeBaudRate(9600)); }},
  };
  for (const auto& [name, meet] : meetings) {
    TPty pty;
    TCOMSocket port;
    ASSERT_TRUE(port.Connect(pty.Path, 115200));
    EXPECT_FALSE(port.Gone());
    pty.CloseSlave();
    pty.CloseMaster();
    meet(port);
    EXPECT_TRUE(port.Gone()) << name;
    port.Close();
  }
}

// Nobody reads the master: fills the line's queue through the other slave
// descriptor, as a device that stopped reading would leave it.
void FillLine(TPty& pty) {
  fcntl(pty.Slave, F_SETFL, fcntl(pty.Slave, F_GETFL) | O_NONBLOCK);
  // The terminal moves data between its two buffers in the background: fill
  // until the line stays full.
  const std::vector<uint8_t> chunk(4096, 0x55);
  for (bool wrote = true; wrote;) {
    wrote = false;
    while (write(pty.Slave, chunk.data(), chunk.size()) > 0) wrote = true;
    usleep(100000);
    if (write(pty.Slave, chunk.data(), 1) > 0) wrote = true;
  }
}

TEST(PosixSerial, WriteIntoAFullLineGivesUpWithinItsBound) {
  TPty pty;
  TCOMSocket port;
  ASSERT_TRUE(port.Connect(pty.Path, 115200));
  FillLine(pty);
  const uint8_t frame[7] = {0xFF, 0x45, 0, 0, 0, 0, 0x45};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(port.Write(frame, 7), 7u);
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_GE(spent, std::chrono::milliseconds(160)) << "10 ms a byte plus 100 ms";
}

// A 64 KiB page into a line that takes nothing would hold the write for
// 655 s by its time-outs; a stop request ends it within a slice of the wait.
TEST(PosixSerial, StopRequestEndsAWriteThatTheLineDoesNotTake) {
  TPty pty;
  TCOMSocket port;
  ASSERT_TRUE(port.Connect(pty.Path, 115200));
  FillLine(pty);
  TStopRequest stop;
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.Request();
  });
  const std::vector<uint8_t> page(65536, 0x42);
  EXPECT_LT(port.Write(page.data(), 65536, &stop), 65536u) << "ended by the stop, not after the 655 s of its bound";
  user.join();
}

// A line that takes a 64 KiB page slowly but steadily (a reader that takes
// 1 KiB every 10 ms, far behind the write) while a stop is asked: the page
// goes out whole, every byte in order. A stop never cuts a frame the line
// is still taking: the device would wait for the rest of it.
TEST(PosixSerial, StopRequestLetsAWriteTheLineIsTakingEnd) {
  TPty pty;
  TCOMSocket port;
  ASSERT_TRUE(port.Connect(pty.Path, 115200));
  std::vector<uint8_t> page(65536 + 7);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 31 + i / 251);
  std::vector<uint8_t> taken;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken.size() < page.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      uint8_t buffer[1024];
      const ssize_t n = read(pty.Master, buffer, sizeof buffer);
      if (n > 0) taken.insert(taken.end(), buffer, buffer + n);
    }
  });
  TStopRequest stop;
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.Request();
  });
  test::EndsWithin(std::chrono::seconds(30), "the write", [&] {
    EXPECT_EQ(port.Write(page.data(), static_cast<uint32_t>(page.size()), &stop), page.size());
  });
  const bool stopDuringTheWrite = stop.Requested();
  user.join();
  reader.join();
  EXPECT_TRUE(stopDuringTheWrite) << "the page went out before the stop was asked: nothing tested";
  EXPECT_EQ(taken, page);
}

TEST(PosixSerial, PurgeDropsWhatWaitsAndKeepsWhatComesAfter) {
  TPty pty;
  TCOMSocket port;
  ASSERT_TRUE(port.Connect(pty.Path, 115200));
  const uint8_t stale[5] = {1, 2, 3, 4, 5}, fresh[7] = {0xFF, 0x41, 0, 0, 0, 0, 0x41};
  ASSERT_EQ(write(pty.Master, stale, 5), 5);
  ASSERT_TRUE(port.WaitForData(5, 1000));
  EXPECT_TRUE(port.PurgeInput());
  EXPECT_EQ(port.BytesInQueue(), 0u);
  ASSERT_EQ(write(pty.Master, fresh, 7), 7);
  ASSERT_TRUE(port.WaitForData(7, 1000));
  uint8_t got[7] = {};
  EXPECT_EQ(port.Read(got, 7), 7u);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 7), std::vector<uint8_t>(fresh, fresh + 7));
}

}  // namespace
}  // namespace kelvo
