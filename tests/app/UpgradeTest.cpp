#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Text.h"
#include "firmware/Crc32.h"
#include "firmware/FirmwareWriter.h"
#include "protocol/LineQuiet.h"
#include "support/Bytes.h"
#include "support/FormRig.h"

namespace kelvo {
namespace {

using TLines = std::vector<std::string>;
using TBytes = std::vector<uint8_t>;
using sim::TFault;
using test::TFormRig;
using test::Padded;
using test::Pattern;

const TBytes Flash = Pattern(264 * 3 + 50, 1), Eeprom = Pattern(32 * 2 + 5, 2), FlashRbf = Pattern(264 * 2, 3);

TBytes GoodFile(uint8_t id = 3) { return WriteFirmwareFile({id, 264, 32, 264}, Flash, Eeprom, FlashRbf); }

TLines Opening(size_t fileSize) {
  return {"Reading file...", Format("The file size was read: %i bytes.", static_cast<int>(fileSize)),
          "DeviceID: 3 (03).", "Flash page size: 264.", "EEPROM page size: 32.", "FlashRbf page size: 264."};
}

TLines Join(TLines a, const TLines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TLines Handshake(int version = 3) {
  return {"Connecting....", "Connected.", "Port: COM3", "Baudrate: 9600", "Reading protocol version...",
          Format("Protokol version: %i.", version), "Switching to 115200...", "Connected.", "Port: COM3",
          "Baudrate: 115200"};
}

TLines Section(const char* name, int size, int pages) {
  return {Format("%s sending...", name), Format("   The size of the data to be transmitted.: %i.", size),
          Format("   Number of pages to send: %i.", pages)};
}

TEST(Upgrade, SuccessfulRunLogsTheThirtyLinesAndFillsTheDevice) {
  TFormRig rig;
  const TBytes file = GoodFile();
  const std::string path = rig.Offer(file, "firmware.fw");
  rig.ChooseSpeed("250000");  // plays no part in the upgrade
  rig.Form->ButtonFlashClick();

  TLines expected = Join(Opening(file.size()), Handshake());
  expected = Join(expected, Section("Flash", 848, 4));
  expected.push_back("Flash sending is completed successfully...");
  expected = Join(expected, Section("Eeprom", 72, 3));
  expected.push_back("Eeprom sending is completed successfully...");
  expected = Join(expected, Section("Flash_rbf", 528, 2));
  expected = Join(expected, {"Device restart ...", "Upgrade completed.", "Port disconnected."});
  ASSERT_EQ(expected.size(), 30u);
  EXPECT_EQ(rig.Log(), expected);
  EXPECT_EQ(rig.Form->LastResult(), orCompleted);

  EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), Padded(Flash, 264));
  EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mEeprom), Padded(Eeprom, 32));
  EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlashRbf), FlashRbf);
  const auto& records = rig.Line.Device.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().Frame[1], 0x45);
  EXPECT_EQ(records.front().Baud, 9600u);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].Baud, 115200u) << i;
  EXPECT_TRUE(rig.Line.Device.Restarted());
  const TBytes& written = rig.Serial->Written;
  EXPECT_EQ(TBytes(written.end() - 7, written.end()), (TBytes{0xFF, 0x44, 0, 0, 0, 0, 0x44})) << "restart is last";
  EXPECT_EQ(rig.Serial->Opens, 1u) << "the speed changes on the port held open";
  EXPECT_FALSE(rig.Form->COMSocket().IsOpen());

  EXPECT_EQ(rig.Form->ProgressBar1.Max, 2);
  EXPECT_EQ(rig.Form->ProgressBar1.Position, 1) << "n - 1 of n";
  // Before each of the 9 pages, then every 20 ms of every wait: the restart
  // pause (25) and the settle after the last section (54 ms: 2). On a quiet
  // line no listen comes before the version request, and a section that
  // another follows ends without a settle.
  EXPECT_EQ(rig.Services.Pumps, 9 + 25 + 2);
  EXPECT_FALSE(rig.Services.PumpedWhileIdle);
  EXPECT_FALSE(rig.Services.DialogWhileIdle) << "the panel is disabled before the dialog";
  EXPECT_FALSE(rig.Form->Busy());
  EXPECT_EQ(rig.Files.FirmwareFileName, path);
  EXPECT_EQ(rig.Services.Dialogs[0].Title, "Open firmware");
  EXPECT_EQ(rig.Services.Dialogs[0].Filter, "Firmware files *.fw|*.fw|All files|*.*");
  EXPECT_EQ(rig.Services.Dialogs[0].DefaultExt, ".fw");
  EXPECT_EQ(rig.Services.Dialogs[0].InitialDir, "");
}

struct TFailureCase {
  const char* Name;
  std::vector<TFault> Faults;
  uint8_t DeviceVersion;
  std::string Port;
  TLines Tail;  // the log after the header lines
  TOperationResult Result;
  bool Restarted;
};

class UpgradeFailures : public ::testing::TestWithParam<TFailureCase> {};

TEST_P(UpgradeFailures, EndWithTheirLine) {
  const TFailureCase& c = GetParam();
  sim::TDeviceOptions options;
  options.Version = c.DeviceVersion;
  options.Faults = c.Faults;
  TFormRig rig(options);
  const TBytes file = GoodFile();
  rig.Offer(file, "firmware.fw");
  rig.Form->PortTextChanged(c.Port);
  rig.Form->ButtonFlashClick();
  EXPECT_EQ(rig.Log(), Join(Opening(file.size()), c.Tail));
  EXPECT_EQ(rig.Form->LastResult(), c.Result);
  EXPECT_EQ(rig.Line.Device.Restarted(), c.Restarted);
  EXPECT_FALSE(rig.Form->COMSocket().IsOpen());
  EXPECT_FALSE(rig.Form->Busy());
}

TLines Until(const TLines& full, size_t n, const TLines& more) {
  return Join(TLines(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)), more);
}

const TLines H = Handshake();
const std::string Proba = "pr" KELVO_O_ACUTE "ba";

TLines ThreeHundredNacks() {
  TLines lines;
  for (int i = 1; i <= 300; ++i) lines.push_back(Format("      Page checksum error. - %s %i/300.", Proba.c_str(), i));
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpgradeFailures,
    ::testing::Values(
        TFailureCase{"PortCannotBeOpened", {}, 3, "COM9",
                     {"Connecting....", "Error opening port.",
                      "   Cannot open COM9: The system cannot find the file specified.", "Port disconnected."},
                     orPortError, false},
        // A raw network port, typed into the port box, cannot take the speed switch: nothing is opened.
        TFailureCase{"RawNetworkPortCannotSwitchSpeeds", {}, 3, "tcp://bench:7400",
                     {"Connecting....", "Error opening port.",
                      "   The upgrade needs rfc2217://bench:7400: tcp:// cannot set the speed.",
                      "Port disconnected."},
                     orPortError, false},
        TFailureCase{"NoVersionReply", {TFault{sim::fkDrop, true, 0, 0, 300}}, 3, "COM3",
                     Until(H, 5, {"The protocol version has not been read..", "Port disconnected."}), orNoAnswer, false},
        TFailureCase{"WrongReplyCode", {TFault{sim::fkCode, true, 0, 0, 300, 0, 0x41}}, 3, "COM3",
                     Until(H, 5, {"The protocol version has not been read..", "Port disconnected."}), orNoAnswer, false},
        TFailureCase{"BadReplyChecksum", {TFault{sim::fkBadSum, true, 0, 0, 300}}, 3, "COM3",
                     Until(H, 5, {"The protocol version has not been read..", "Port disconnected."}), orNoAnswer, false},
        TFailureCase{"LineThatEchoesIsThePorts", {TFault{sim::fkEcho}}, 3, "COM3",
                     Until(H, 5, {"   The line echoes what is sent: an adapter without echo suppression, or a loopback plug.",
                                  "The protocol version has not been read..", "Port disconnected."}),
                     orPortError, false},
        TFailureCase{"LineThatEchoesFromThePagesOn", {TFault{sim::fkEcho, false, 1}}, 3, "COM3",
                     Join(Join(H, Section("Flash", 848, 4)),
                          {"   The line echoes what is sent: an adapter without echo suppression, or a loopback plug.",
                           "Flash sending error.", "Port disconnected."}),
                     orPortError, false},
        TFailureCase{"IncompatibleVersion", {}, 2, "COM3",
                     Join(Handshake(2), {"Incompatible version of the protocol..", "Port disconnected."}), orIncompatible,
                     false},
        TFailureCase{"FlashFails", {TFault{sim::fkNack, false, 1, 0, 300}}, 3, "COM3",
                     Join(Join(Join(H, Section("Flash", 848, 4)), ThreeHundredNacks()),
                          {"Flash sending error.", "Port disconnected."}),
                     orTransferError, false},
        TFailureCase{"EepromFails", {TFault{sim::fkPageNumber, false, 5}}, 3, "COM3",
                     Join(Join(Join(Join(H, Section("Flash", 848, 4)), {"Flash sending is completed successfully..."}),
                               Section("Eeprom", 72, 3)),
                          {"      Page number error.", "Eeprom sending error.", "Port disconnected."}),
                     orTransferError, false},
        TFailureCase{"FlashRbfFailsAndTheRestartIsStillSent", {TFault{sim::fkPageNumber, false, 8}}, 3, "COM3",
                     Join(Join(Join(Join(Join(Join(H, Section("Flash", 848, 4)),
                                              {"Flash sending is completed successfully..."}),
                                         Section("Eeprom", 72, 3)),
                                    {"Eeprom sending is completed successfully..."}),
                               Section("Flash_rbf", 528, 2)),
                          {"      Page number error.", "Flash_rbf sending error.", "Device restart ...",
                           "Upgrade completed.", "Port disconnected."}),
                     orTransferError, true}),
    [](const ::testing::TestParamInfo<TFailureCase>& info) { return std::string(info.param.Name); });

// A device that never answers: the request goes again after each second of
// silence (a device a cut-off run left mid-page drops the partial page after
// a silence, and hears the next one), three in the 3 s wait, and nothing else.
TEST(Upgrade, NoVersionReplyWaitsThreeSecondsAndSendsNothingElse) {
  sim::TDeviceOptions options;
  options.Faults = {TFault{sim::fkDrop, true, 0, 0, 300}};
  TFormRig rig(options);
  rig.Offer(GoodFile(), "firmware.fw");
  const uint32_t start = rig.Line.Clock.TickMs();
  rig.Form->ButtonFlashClick();
  EXPECT_GE(rig.Line.Clock.TickMs() - start, 3000u);
  EXPECT_LE(rig.Line.Clock.TickMs() - start, 3200u);
  const TBytes three = {0xFF, 0x45, 0, 0, 0, 0, 0x45, 0xFF, 0x45, 0, 0, 0, 0, 0x45, 0xFF, 0x45, 0, 0, 0, 0, 0x45};
  EXPECT_EQ(rig.Serial->Written, three);
  const auto& records = rig.Line.Device.Records();
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 1; i < records.size(); ++i)
    EXPECT_NEAR(static_cast<double>(records[i].TimeUs - records[i - 1].TimeUs), 1000000.0, 30000.0) << i;
}

// A stop request ends the run within one look at the line (10 ms) wherever
// it comes, and an answer the device may still owe is let come (within the
// quiet window) before the port is closed: the line where it stopped, its
// own line, then the closing steps; nothing more is sent. Once the restart
// command is out, the run is done: its pause runs out.
TEST(Upgrade, StopEndsTheRunThroughItsClosingSteps) {
  struct TCase {
    const char* Name;
    std::vector<TFault> Faults;
    size_t StopAfterFrames;  // frames the device has seen when the stop is asked
    uint32_t StopAfterMs;    // and after how long a wait from then
    TLines Tail;             // after the handshake
    uint32_t OwedMs;         // the wait for an owed answer after the stop
    bool Restarted;
  };
  const TLines flash = Section("Flash", 848, 4);
  const TLines all = Join(Join(Join(Join(Join(flash, {"Flash sending is completed successfully..."}), Section("Eeprom", 72, 3)),
                                    {"Eeprom sending is completed successfully..."}),
                               Section("Flash_rbf", 528, 2)),
                          {"Device restart ..."});
  const std::string notRestarted = "; the device was not restarted.";
  for (const TCase& c : {
           TCase{"version wait", {TFault{sim::fkDrop, true, 0, 0, 300}}, 1, 1000,
                 {"   Stopped before the first page" + notRestarted, "Stopped by the user."}, BlcListenMs, false},
           TCase{"reply wait", {TFault{sim::fkDrop, false, 2}}, 3, 1500,
                 Join(flash, {"   Stopped at flash page 2 of 4" + notRestarted, "Stopped by the user."}),
                 SettleTimeMs(264, 115200), false},
           TCase{"between pages", {}, 3, 0,
                 Join(flash, {"   Stopped at flash page 3 of 4" + notRestarted, "Stopped by the user."}), 0, false},
           TCase{"restart pause", {}, 1 + 4 + 3 + 2 + 1, 200, Join(all, {"Upgrade completed."}), 300, true}}) {
    sim::TDeviceOptions options;
    options.Faults = c.Faults;
    TFormRig rig(options);
    const TBytes file = GoodFile();
    rig.Offer(file, "firmware.fw");
    // Looked at as time passes and whenever messages run.
    uint32_t stopAt = 0;
    auto stopWhenDue = [&] {
      const uint32_t now = rig.Line.Clock.TickMs();
      if (stopAt == 0 && rig.Line.Device.Records().size() == c.StopAfterFrames) stopAt = now + c.StopAfterMs + 1;
      if (stopAt != 0 && now + 1 >= stopAt) rig.Form->RequestStop();
    };
    rig.Line.Clock.AfterSleep = [&](uint32_t) { stopWhenDue(); };
    rig.Services.OnPump = stopWhenDue;
    rig.Form->ButtonFlashClick();
    const TLines head = std::string(c.Name) == "version wait" ? Until(H, 5, {}) : H;
    EXPECT_EQ(rig.Log(), Join(Join(Join(Opening(file.size()), head), c.Tail), {"Port disconnected."})) << c.Name;
    EXPECT_EQ(rig.Form->LastResult(), c.Restarted ? orCompleted : orStopped) << c.Name;
    EXPECT_LE(rig.Line.Clock.TickMs() + 1 - stopAt, 20u + c.OwedMs) << c.Name;
    EXPECT_EQ(rig.Line.Device.Restarted(), c.Restarted) << c.Name;
    EXPECT_FALSE(rig.Form->COMSocket().IsOpen()) << c.Name;
    EXPECT_FALSE(rig.Form->Busy()) << c.Name;
  }
}

// A run cut off (kill -9, a host losing power) in the middle of a page frame,
// and the next run 50 ms later: the device that drops a partial frame after a
// silence hears the second request, a second after the first; one that keeps
// it for ever stays deaf when the cut left it mid-page, and the run says what
// may have happened.
TEST(Upgrade, ARunCutOffMidPageLeavesADeviceTheNextRunReaches) {
  struct TCase {
    const char* Where;
    size_t Sent;  // bytes of the frame and page that went before the cut
    uint32_t FrameTimeoutMs;
    TOperationResult Result;
  };
  for (const TCase& c : {TCase{"inside the command frame", 3, 300, orCompleted},
                         TCase{"in the middle of the page", 7 + 100, 300, orCompleted},
                         TCase{"one byte short of the page", 7 + 263, 300, orCompleted},
                         TCase{"inside the command frame", 3, 0, orNoAnswer},
                         TCase{"in the middle of the page", 7 + 100, 0, orNoAnswer},
                         TCase{"one byte short of the page", 7 + 263, 0, orCompleted}}) {
    sim::TDeviceOptions options;
    options.FrameTimeoutMs = c.FrameTimeoutMs;
    TFormRig rig(options);
    // The cut-off run's last frame: page 5 of flash and part of its bytes.
    TBytes frame = {0xFF, 0x40, 0x00, 0x05, 0x00, 0x00, 0x00};
    frame[6] = static_cast<uint8_t>(frame[1] + frame[2] + frame[3] + frame[4] + frame[5]);
    frame.resize(7 + 264, 0x33);
    ASSERT_TRUE(rig.Line.Socket.Connect("COM3", 115200));
    rig.Line.Socket.Write(frame.data(), static_cast<uint32_t>(c.Sent));
    rig.Line.Socket.Close();
    rig.Line.Clock.SleepMs(50);
    rig.Offer(GoodFile(), "firmware.fw");
    rig.Form->ButtonFlashClick();
    const std::string where = std::string(c.Where) + (c.FrameTimeoutMs ? ", drops partial frames" : ", keeps them");
    EXPECT_EQ(rig.Form->LastResult(), c.Result) << where << "\n" << ::testing::PrintToString(rig.Log());
    if (c.Result == orCompleted) {
      TBytes padded = Flash;
      padded.resize(264 * 4, 0);
      EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), padded) << where;
      EXPECT_TRUE(rig.Line.Device.Restarted()) << where;
    }
  }
}

// A port the system says went away (a USB adapter pulled) is the port's
// failure, said at once with where: not a reply time-out later, not a
// transfer failure.
TEST(Upgrade, APortThatGoesAwayEndsTheRunAtOnce) {
  {
    TFormRig rig;
    rig.Offer(GoodFile(), "firmware.fw");
    uint32_t unpluggedAt = 0;
    rig.Services.OnPump = [&] {
      if (unpluggedAt == 0 && rig.Line.Device.Records().size() == 3) {
        rig.Serial->Unplugged = true;
        unpluggedAt = rig.Line.Clock.TickMs();
      }
    };
    rig.Form->ButtonFlashClick();
    EXPECT_EQ(rig.Form->LastResult(), orPortError);
    const TLines& log = rig.Log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(TLines(log.end() - 3, log.end()),
              (TLines{"   The port went away at flash page 3 of 4.", "Flash sending error.", "Port disconnected."}));
    EXPECT_LT(rig.Line.Clock.TickMs() - unpluggedAt, 1000u) << "said at once, not after a reply time-out";
  }
  {
    sim::TDeviceOptions silent;
    silent.Faults = {TFault{sim::fkDrop, true, 0, 0, 300}};
    TFormRig rig(silent);
    rig.Offer(GoodFile(), "firmware.fw");
    rig.Line.Clock.AfterSleep = [&](uint32_t now) {
      if (now > 600) rig.Serial->Unplugged = true;
    };
    rig.Form->ButtonFlashClick();
    EXPECT_EQ(rig.Form->LastResult(), orPortError);
    const TLines& log = rig.Log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(TLines(log.end() - 3, log.end()),
              (TLines{"   The port went away during the version request.", "The protocol version has not been read..",
                      "Port disconnected."}));
    EXPECT_LT(rig.Line.Clock.TickMs(), 1500u);
  }
  // Between the exchanges: at the speed switch, and with every page in but
  // the restart not yet sent.
  for (const bool atSwitch : {true, false}) {
    TFormRig rig;
    rig.Offer(GoodFile(), "firmware.fw");
    if (atSwitch) rig.Serial->UnplugAtBaud = 115200;
    // The version request and the 9 pages are in: the last section's quiet window.
    rig.Services.OnPump = [&] {
      if (!atSwitch && rig.Line.Device.Records().size() == 10) rig.Serial->Unplugged = true;
    };
    rig.Form->ButtonFlashClick();
    EXPECT_EQ(rig.Form->LastResult(), orPortError) << atSwitch;
    const TLines& log = rig.Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(TLines(log.end() - 2, log.end()),
              (TLines{atSwitch ? "   The port went away at the speed switch." : "   The port went away before the restart.",
                      "Port disconnected."}));
    EXPECT_FALSE(rig.Line.Device.Restarted());
  }
}

// The tool stopped for 5 s (SIGSTOP, a suspended laptop, a loaded host) while
// it waits for the version, whose answer comes 400 ms late: the wait reads the
// line once more before it gives up, and the run goes on.
TEST(Upgrade, AWaitThatRunsOutReadsTheLineOnceMore) {
  sim::TDeviceOptions late;
  late.Faults = {TFault{sim::fkLate, true, 0, 0, 1, 400}};
  TFormRig rig(late);
  rig.Offer(GoodFile(), "firmware.fw");
  bool frozen = false;
  rig.Line.Clock.AfterSleep = [&](uint32_t now) {
    if (frozen || now < 250 + 100) return;
    frozen = true;
    rig.Line.Clock.SleepMs(5000);
  };
  rig.Form->ButtonFlashClick();
  EXPECT_TRUE(frozen);
  EXPECT_EQ(rig.Form->LastResult(), orCompleted) << ::testing::PrintToString(rig.Log());
  EXPECT_TRUE(rig.Line.Device.Restarted());
}

// A version reply left on the line from before is no answer to this request.
TEST(Upgrade, BytesWaitingBeforeTheVersionRequestAreNoAnswer) {
  sim::TDeviceOptions options;
  options.Faults = {TFault{sim::fkDrop, true, 0, 0, 300}};
  TFormRig rig(options);
  const TBytes file = GoodFile();
  rig.Offer(file, "firmware.fw");
  rig.Serial->StaleAtOpen = {0xFF, 0x45, 0x03, 0, 0, 0, 0x48};
  rig.Form->ButtonFlashClick();
  EXPECT_EQ(rig.Log(), Join(Opening(file.size()), Until(H, 5, {"The protocol version has not been read..", "Port disconnected."})));
  EXPECT_EQ(rig.Form->LastResult(), orNoAnswer);
}

TEST(Upgrade, DamagedFilesNeverReachTheDevice) {
  struct TCase {
    const char* Name;
    TBytes File;
    TLines Log;
  };
  const TBytes wrongCrc = TFwFileBuilder().Header({3, 264, 32, 264}).Section(ftFlash, Flash).EndWithCrc(1).Bytes();
  const TBytes noHeader = TFwFileBuilder().Section(ftFlash, Flash).End().Bytes();
  const TBytes noEnd = TFwFileBuilder().Header({3, 264, 32, 264}).Section(ftFlash, Flash).Bytes();
  const TBytes tooLong = TFwFileBuilder().Header({3, 264, 32, 264}).SectionRaw(ftFlash, 4096, Flash).Bytes();
  const std::string damaged = "Firmware error: the file is damaged, nothing was sent.";
  for (const TCase& c :
       {TCase{"wrong CRC", wrongCrc, Join(Opening(wrongCrc.size()),
                                         {Format("Firmware error: crc32 0x00000001 / 0x%.8X.",
                                                 Crc32Update(wrongCrc.data(), uint32_t(wrongCrc.size() - 5), 0)),
                                          damaged})},
        TCase{"no header", noHeader, {"Reading file...", Format("The file size was read: %i bytes.", int(noHeader.size())), damaged}},
        TCase{"no end record", noEnd, Join(Opening(noEnd.size()), {damaged})},
        TCase{"section beyond the file", tooLong, Join(Opening(tooLong.size()), {"Error: [Stream read error]."})}}) {
    TFormRig rig;
    rig.Offer(c.File, "firmware.fw");
    rig.Form->ButtonFlashClick();
    EXPECT_EQ(rig.Log(), c.Log) << c.Name;
    EXPECT_EQ(rig.Form->LastResult(), orDamagedFirmware) << c.Name;
    EXPECT_EQ(rig.Serial->Opens, 0u) << c.Name << ": no connection is made";
    EXPECT_FALSE(rig.Form->Busy());
  }
}

// A header whose pages the device cannot take ends the run before the port
// is opened, naming the section and the reason; an empty section needs no
// page size.
TEST(Upgrade, HeadersTheDeviceCannotTakeAreRefusedBeforeConnecting) {
  struct TCase {
    TFwHeader Header;
    TBytes Flash, Eeprom, Rbf;
    const char* Fault;  // nullptr: sent
  };
  const TBytes some(300, 0x11);
  for (const TCase& c :
       {TCase{{3, 0, 32, 264}, some, {}, {}, "the flash section has a page size of 0 (1 to 65536 expected)"},
        TCase{{3, 264, 0xFFFFFFFFu, 264}, some, some, {}, "the EEPROM section has a page size of 4294967295 (1 to 65536 expected)"},
        TCase{{3, 264, 32, 65537}, some, {}, some, "the flash_rbf section has a page size of 65537 (1 to 65536 expected)"},
        TCase{{3, 1, 32, 264}, TBytes(70000, 0x22), {}, {}, "the flash section needs 70000 pages, past page number 65535"},
        TCase{{3, 264, 0, 0}, some, {}, {}, nullptr}}) {
    TFormRig rig;
    const TBytes file = WriteFirmwareFile(c.Header, c.Flash, c.Eeprom, c.Rbf);
    rig.Offer(file, "firmware.fw");
    rig.Form->ButtonFlashClick();
    if (!c.Fault) {
      EXPECT_EQ(rig.Form->LastResult(), orCompleted);
      continue;
    }
    ASSERT_GE(rig.Log().size(), 7u);
    EXPECT_EQ(rig.Log().back(), std::string("Firmware error: ") + c.Fault + ", nothing was sent.");
    EXPECT_EQ(rig.Log().size(), 7u) << "the reader's six lines and the verdict";
    EXPECT_EQ(rig.Form->LastResult(), orDamagedFirmware);
    EXPECT_EQ(rig.Serial->Opens, 0u) << c.Fault;
  }
}

TEST(Upgrade, CancelledOrVanishedFiles) {
  TFormRig rig;
  rig.Files.FirmwareFileName = "/somewhere/old.fw";
  rig.Services.Answers.push_back(std::nullopt);
  rig.Form->ButtonFlashClick();
  EXPECT_TRUE(rig.Log().empty());
  EXPECT_EQ(rig.Form->LastResult(), orCancelled);
  EXPECT_EQ(rig.Files.FirmwareFileName, "/somewhere/old.fw");
  EXPECT_FALSE(rig.Form->Busy());

  const std::string missing = rig.Dir.File("vanished.fw");
  rig.Services.Answers.push_back(missing);
  rig.Form->ButtonFlashClick();
  EXPECT_EQ(rig.Log(), (TLines{"Reading file...", "Error: [Cannot open file " + missing + "]."}));
  EXPECT_EQ(rig.Form->LastResult(), orFileError);
  EXPECT_FALSE(rig.Form->Busy());
}

TEST(Upgrade, SectionWithoutDataButWithAPageSizeCountsAsSent) {
  TFormRig rig;
  const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, Flash, {}, {});
  rig.Offer(file, "firmware.fw");
  rig.Form->ButtonFlashClick();
  EXPECT_EQ(rig.Form->LastResult(), orCompleted);
  const TLines& log = rig.Log();
  EXPECT_EQ(TLines(log.begin() + 20, log.begin() + 23), Section("Eeprom", 0, 0));
}

TEST(Upgrade, SecondRunStartsInTheFirstFilesFolderAndTheLogAccumulates) {
  TFormRig rig;
  const std::string path = rig.Offer(GoodFile(), "firmware.fw");
  rig.Form->ButtonFlashClick();
  const size_t firstRun = rig.Log().size();
  rig.Services.Answers.push_back(std::nullopt);
  rig.Form->ButtonFlashClick();
  ASSERT_EQ(rig.Services.Dialogs.size(), 2u);
  EXPECT_EQ(rig.Services.Dialogs[1].FileName, path);
  EXPECT_EQ(rig.Services.Dialogs[1].InitialDir, rig.Dir.Path());
  rig.Offer(GoodFile(), "again.fw");
  rig.Form->ButtonFlashClick();
  EXPECT_EQ(rig.Log().size(), 2 * firstRun);
}

}  // namespace
}  // namespace kelvo
