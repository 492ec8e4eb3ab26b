// A headless TForm1 against the simulator on a pseudo-terminal, through the
// real serial code, as a technician would run it.
#include <gtest/gtest.h>

#include "app/Form.h"
#include "base/Text.h"
#include "firmware/FirmwareWriter.h"
#include "fonts/FontSheetWriter.h"
#include "sim/posix/PtySimulator.h"
#include "support/Bytes.h"
#include "support/FormRig.h"

namespace kelvo {
namespace {

// The window model on the system's serial calls, its port list the
// simulator's pseudo-terminal, its file dialogs answered with the files given.
struct TPtyForm {
  // The form gets the system's own serial device and clock, and a port list that is always just
  // the pseudo-terminal's path, so no other port can be chosen.
  TPtyForm(const sim::TPtySimulator& pty, std::deque<std::optional<std::string>> answers)
      : Form(Services, Files, CreateSystemSerialDevice(), SystemClock(),
             [path = pty.Path()](std::vector<std::string>& list) { list = {path}; }) {
    // Services is constructed before Form, so it can only be pointed at the form here. The answers
    // are then handed out in order, one to each file dialog the form opens.
    Services.Form = &Form;
    Services.Answers = std::move(answers);
    // FormCreate is called last, once the services know the form and hold their answers.
    Form.FormCreate();
  }
  // The declaration order matters: Services and Files must exist before Form, which is built with
  // both of them.
  test::TScriptedServices Services;
  TRememberedFiles Files;
  TForm1 Form;
};

TEST(FormEndToEnd, UpgradeAndFontsOverAPseudoTerminal) {
  sim::TDeviceOptions options;
  options.HandshakeBaud = 9600;  // anything else would go unanswered
  options.LineRate = true;
  sim::TBootLoaderDevice device(options);
  sim::TPtySimulator pty(device);
  pty.Start();

  test::TTempDir dir;
  // The flash image is 264 * 6 + 11 bytes, which is seven pages with the last one partial. The
  // EEPROM image is three pages of 32 bytes, and the rbf image is one page.
  std::vector<uint8_t> flash(264 * 6 + 11), eeprom(32 * 3), rbf(264);
  // Each byte depends on its index, so a page that is misplaced or shifted shows up in the
  // comparison of memories.
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 3);
  for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<uint8_t>(0xE0 + i);
  const std::vector<uint8_t> file = WriteFirmwareFile({3, 264, 32, 264}, flash, eeprom, rbf);
  test::WriteFileBytes(dir.File("fw.fw"), std::string(file.begin(), file.end()));
  const std::vector<uint8_t> sheet = TFontSheet(170, 0).Bytes();
  test::WriteFileBytes(dir.File("font.bmp"), std::string(sheet.begin(), sheet.end()));
  const test::TWorkingFolder working(dir.Path());

  {
    // The first dialog answer is the firmware file for ButtonFlashClick, and the second is the
    // font sheet for Button1Click.
    TPtyForm rig(pty, {dir.File("fw.fw"), dir.File("font.bmp")});
    TForm1& form = rig.Form;
    form.ButtonFlashClick();
    EXPECT_EQ(form.LastResult(), orCompleted);
    const std::string port = "Port: " + pty.Path();
    const std::vector<std::string> upgrade = {
        "Reading file...", "The file size was read: " + std::to_string(file.size()) + " bytes.", "DeviceID: 3 (03).",
        "Flash page size: 264.", "EEPROM page size: 32.", "FlashRbf page size: 264.", "Connecting....", "Connected.",
        port, "Baudrate: 9600", "Reading protocol version...", "Protokol version: 3.", "Switching to 115200...",
        "Connected.", port, "Baudrate: 115200", "Flash sending...", "   The size of the data to be transmitted.: 1600.",
        "   Number of pages to send: 7.", "Flash sending is completed successfully...", "Eeprom sending...",
        "   The size of the data to be transmitted.: 96.", "   Number of pages to send: 3.",
        "Eeprom sending is completed successfully...", "Flash_rbf sending...",
        "   The size of the data to be transmitted.: 264.", "   Number of pages to send: 1.", "Device restart ...",
        "Upgrade completed.", "Port disconnected."};
    // The whole log is compared line by line, in order, so an added, missing or reordered step
    // fails the test.
    EXPECT_EQ(form.Memo.Lines, upgrade);
    // The font upload runs at 230400, and the baud check on the device's records below depends on
    // this choice.
    test::ChooseSpeedOf(form, "230400");
    form.Button1Click();
    EXPECT_EQ(form.LastResult(), orCompleted);
    // Button1Click adds to the same memo, so the expected font lines are appended after the
    // upgrade's lines.
    std::vector<std::string> both = upgrade;
    for (const std::string& line :
         {std::string("Reading a file..."), std::string("The file size was read: ") + std::to_string(sheet.size()) + " bytes.",
          std::string("Connecting...."), std::string("Connected."), port, std::string("Baudrate: 230400"),
          std::string("Fonts sending..."), std::string("   The size of the data to be transmitted.: 16320."),
          std::string("   Number of pages to send: 62."), std::string("Fonts sending is completed successfully."),
          std::string("Port disconnected.")})
      both.push_back(line);
    EXPECT_EQ(form.Memo.Lines, both);
  }
  // The rig has already left scope, so the device's state is read only after the line has stopped.
  pty.Stop();

  const std::vector<uint8_t>& memory = device.Memory(sim::mFlash);
  // Only the seven written flash pages are compared, against the file's flash padded to full
  // 264-byte pages.
  EXPECT_EQ(std::vector<uint8_t>(memory.begin(), memory.begin() + 264 * 7), test::Padded(flash, 264));
  EXPECT_EQ(device.WrittenMemory(sim::mEeprom), eeprom);
  EXPECT_EQ(device.WrittenMemory(sim::mFlashRbf), rbf);
  // The font table lands at flash byte 1582 * 264, and all of its 16320 bytes are expected to hold
  // 0x55.
  EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 1582 * 264, memory.begin() + 1582 * 264 + 16320),
            std::vector<uint8_t>(16320, 0x55));
  const auto& records = device.Records();
  ASSERT_GT(records.size(), 2u);
  // The first frame the device sees is expected at the 9600 handshake rate.
  EXPECT_EQ(records[0].Frame[1], 0x45);
  EXPECT_EQ(records[0].Baud, 9600u);
  size_t restart = 0;
  // Each frame until the one whose second byte is 0x44 must come at 115200. Because i > restart is
  // false on that frame, the restart frame itself is also checked at 115200, and every frame after
  // it at 230400.
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i].Frame[1] == 0x44) restart = i;
    EXPECT_EQ(records[i].Baud, restart && i > restart ? 230400u : 115200u) << i;
  }
  // Index 12 is the frame at index 0, then 7 flash pages, 3 EEPROM pages and 1 rbf page, then the
  // restart.
  EXPECT_EQ(restart, 1u + 7 + 3 + 1) << "the restart follows the last page of the upgrade";
}

// The font upload into a device that takes 150 ms over every page and
// refuses the last one: the refused page goes again, and the device holds the
// whole table.
TEST(FormEndToEnd, FontsIntoASlowDeviceThatRefusesTheLastPage) {
  sim::TDeviceOptions options;
  options.LineRate = true;
  options.Strict = true;
  // 150000 us is 150 ms spent on each page.
  options.ProcessingUs = 150000;
  // Page 62 is the font table's last page, since the log reports 62 pages to send.
  options.Faults = {sim::TFault{sim::fkNack, false, 62}};
  sim::TBootLoaderDevice device(options);
  sim::TPtySimulator pty(device);
  pty.Start();
  test::TTempDir dir;
  const std::vector<uint8_t> sheet = TFontSheet(170, 0).Bytes();
  test::WriteFileBytes(dir.File("font.bmp"), std::string(sheet.begin(), sheet.end()));
  const test::TWorkingFolder working(dir.Path());
  {
    TPtyForm rig(pty, {dir.File("font.bmp")});
    TForm1& form = rig.Form;
    test::ChooseSpeedOf(form, "115200");
    form.Button1Click();
    EXPECT_EQ(form.LastResult(), orCompleted);
    EXPECT_EQ(form.Memo.Lines,
              (std::vector<std::string>{"Reading a file...",
                                        "The file size was read: " + std::to_string(sheet.size()) + " bytes.",
                                        "Connecting....", "Connected.", "Port: " + pty.Path(), "Baudrate: 115200",
                                        "Fonts sending...", "   The size of the data to be transmitted.: 16320.",
                                        "   Number of pages to send: 62.",
                                        "      Page checksum error. - pr" KELVO_O_ACUTE "ba 1/300.",
                                        "Fonts sending is completed successfully.", "Port disconnected."}));
  }
  pty.Stop();
  const std::vector<uint8_t>& memory = device.Memory(sim::mFlash);
  // The whole table is in flash despite the refusal, which shows the resent page was accepted.
  EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 1582 * 264, memory.begin() + 1582 * 264 + 16320),
            std::vector<uint8_t>(16320, 0x55));
}

}  // namespace
}  // namespace kelvo
