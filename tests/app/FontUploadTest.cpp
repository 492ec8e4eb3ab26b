/*
 * Tests the font upload that Button1Click runs on TForm1 inside a TFormRig, which answers the file
 * dialogs, simulates the serial line and device, and records the log. SampleSheet builds a sheet
 * together with the table that ConvertFontSheet makes from it, so tests can compare the device's
 * flash and the written fonts.hex against it. The tests cover a full run, a stop partway through,
 * a speed choice outside the list, file errors before any connection, a port that cannot open, a
 * device fault, and the second dialog reopening at the first sheet.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/Text.h"
#include "fonts/FontSheet.h"
#include "fonts/FontSheetWriter.h"
#include "support/FormRig.h"

namespace kelvo {
namespace {

using TLines = std::vector<std::string>;
using TBytes = std::vector<uint8_t>;
using test::TFormRig;

// A sheet whose table is not uniform, so that misplaced pages would show.
TBytes SampleSheet(std::vector<uint8_t>* table = nullptr) {
  // The byte pattern is not constant, so the flash comparison below depends on each byte landing
  // at its own position; a uniform table would match even if pages were misplaced.
  std::vector<uint8_t> glyphs(FontTableSize);
  for (size_t i = 0; i < glyphs.size(); ++i) glyphs[i] = static_cast<uint8_t>((i * 37 + i / 96) % 171 & 0xAA);
  TFontSheet sheet;
  sheet.DrawTable(glyphs);
  const TBytes file = sheet.Bytes();
  // The sheet goes through the same conversion here, and its output is the table that the other
  // tests expect in flash and in fonts.hex.
  TByteBuffer content(file), converted;
  ConvertFontSheet(content, converted);
  if (table) *table = converted.Contents();
  return file;
}

TEST(FontUpload, StopDuringTheTransferEndsItThroughTheClosingSteps) {
  TFormRig rig;
  rig.Offer(SampleSheet(), "font.bmp");
  // OnPump runs while the form serves messages during the transfer. Asking for a stop once 10 page
  // records exist leaves exactly 10 records, and the log reports the stop at page 11 of 62.
  rig.Services.OnPump = [&] {
    if (rig.Line.Device.Records().size() == 10) rig.Form->RequestStop();
  };
  rig.Form->Button1Click();
  EXPECT_EQ(rig.Log(), (TLines{"Reading a file...", "The file size was read: 74178 bytes.", "Connecting....",
                               "Connected.", "Port: COM3", "Baudrate: 9600", "Fonts sending...",
                               "   The size of the data to be transmitted.: 16320.", "   Number of pages to send: 62.",
                               "   Stopped at flash page 11 of 62; the device was not restarted.",
                               "Stopped by the user.", "Port disconnected."}));
  EXPECT_EQ(rig.Form->LastResult(), orStopped);
  EXPECT_EQ(rig.Line.Device.Records().size(), 10u);
  EXPECT_FALSE(rig.Form->COMSocket().IsOpen());
  EXPECT_FALSE(rig.Form->Busy());
}

TEST(FontUpload, SuccessfulRunLogsElevenLinesAndFillsFlashFromPage1582) {
  TFormRig rig;
  TBytes table;
  const std::string path = rig.Offer(SampleSheet(&table), "font.bmp");
  rig.ChooseSpeed("115200");
  rig.Form->Button1Click();
  EXPECT_EQ(rig.Log(), (TLines{"Reading a file...", "The file size was read: 74178 bytes.", "Connecting....",
                               "Connected.", "Port: COM3", "Baudrate: 115200", "Fonts sending...",
                               "   The size of the data to be transmitted.: 16320.", "   Number of pages to send: 62.",
                               "Fonts sending is completed successfully.", "Port disconnected."}));
  EXPECT_EQ(rig.Form->LastResult(), orCompleted);
  const std::vector<uint8_t>& flash = rig.Line.Device.Memory(sim::mFlash);
  TBytes expected = table;
  // 16320 table bytes / 264 per page = 61.8, so 62 pages are sent: 61 * 264 = 16104, and 16320 -
  // 16104 = 216 bytes land on the last page.
  expected.resize(62 * 264, 0);  // the last page: 216 table bytes and 48 zero bytes
  // Pages 1582 through 1643 are 62 pages, and the 0xFF bytes on each side show that nothing
  // outside them was written.
  EXPECT_EQ(TBytes(flash.begin() + 1582 * 264, flash.begin() + 1644 * 264), expected);
  EXPECT_EQ(flash[1582 * 264 - 1], 0xFF) << "nothing before page 1582";
  EXPECT_EQ(flash[1644 * 264], 0xFF) << "nothing after page 1643";
  const auto& records = rig.Line.Device.Records();
  ASSERT_EQ(records.size(), 62u);
  // 0x062E is 1582, and the last page 1643 is 0x066B, whose low byte is 0x6B.
  EXPECT_EQ(records.front().Frame[2], 0x06);
  EXPECT_EQ(records.front().Frame[3], 0x2E);
  EXPECT_EQ(records.back().Frame[3], 0x6B);
  for (const auto& r : records) EXPECT_EQ(r.Baud, 115200u);
  EXPECT_EQ(test::ReadFileBytes(rig.Dir.File("fonts.hex")), std::string(table.begin(), table.end()));
  // The 62 pages are counted from 0, so the bar ends at 61.
  EXPECT_EQ(rig.Form->ProgressBar1.Position, 61);
  EXPECT_EQ(rig.Files.FontFileName, path);
  EXPECT_EQ(rig.Files.FirmwareFileName, "") << "each operation remembers its own file";
  EXPECT_EQ(rig.Services.Dialogs[0].Title, "Open font");
  EXPECT_EQ(rig.Services.Dialogs[0].Filter, "Font files *.bmp|*.bmp|All files|*.*");
  EXPECT_EQ(rig.Services.Dialogs[0].DefaultExt, ".bmp");
  EXPECT_FALSE(rig.Services.PumpedWhileIdle);
  EXPECT_FALSE(rig.Form->Busy());
}

// The speed box is a choice from its list: a choice of no entry leaves it
// at 9600, and the upload runs at that.
TEST(FontUpload, SpeedThatIsNoEntryOfTheListLeaves9600) {
  TFormRig rig;
  rig.Offer(SampleSheet(), "font.bmp");
  // Entries run from 0 to 11, so -1 and 12 match none. ItemIndex stays at 2 ("9600").
  rig.Form->SpeedChosen(-1);
  rig.Form->SpeedChosen(12);
  EXPECT_EQ(rig.Form->ComboBoxSpeed.Text, "9600");
  rig.Form->Button1Click();
  EXPECT_EQ(rig.Log()[5], "Baudrate: 9600");
}

// The cases share one rig and its log, so the later checks look only at the log's last lines.
TEST(FontUpload, FailuresBeforeTheConnectionLogTheErrorOnly) {
  TFormRig rig;
  // Cancelled.
  rig.Services.Answers.push_back(std::nullopt);
  rig.Form->Button1Click();
  EXPECT_TRUE(rig.Log().empty());
  EXPECT_EQ(rig.Form->LastResult(), orCancelled);
  // Missing.
  const std::string missing = rig.Dir.File("missing.bmp");
  rig.Services.Answers.push_back(missing);
  rig.Form->Button1Click();
  EXPECT_EQ(rig.Log(), (TLines{"Reading a file...", "Error: [Cannot open file " + missing + "]."}));
  // Too short.
  TBytes shortSheet = SampleSheet();
  // Dropping one byte gives 74177 bytes. The read then fails before any table is written.
  shortSheet.pop_back();
  rig.Offer(shortSheet, "short.bmp");
  rig.Form->Button1Click();
  EXPECT_EQ(TLines(rig.Log().end() - 3, rig.Log().end()),
            (TLines{"Reading a file...", "The file size was read: 74177 bytes.", "Error: [Stream read error]."}));
  EXPECT_FALSE(std::filesystem::exists(rig.Dir.File("fonts.hex")));
  // Not a sheet the conversion can read.
  TBytes fourBit = SampleSheet();
  // Writing 4 into byte 28 makes the conversion reject the sheet with the bits-per-pixel error
  // checked below.
  fourBit[28] = 4;
  rig.Offer(fourBit, "fourbit.bmp");
  rig.Form->Button1Click();
  EXPECT_EQ(rig.Log().back(), "Error: [Not a font sheet: 8 bits per pixel expected].");
  EXPECT_FALSE(std::filesystem::exists(rig.Dir.File("fonts.hex")));
  // fonts.hex cannot be created.
  std::filesystem::create_directory(rig.Dir.File("fonts.hex"));
  rig.Offer(SampleSheet(), "good.bmp");
  rig.Form->Button1Click();
  EXPECT_EQ(rig.Log().back(), "Error: [Cannot create file fonts.hex].");
  EXPECT_EQ(rig.Form->LastResult(), orFileError);
  EXPECT_EQ(rig.Serial->Opens, 0u) << "no connection was tried";
  EXPECT_FALSE(rig.Form->Busy());
}

TEST(FontUpload, PortThatCannotBeOpenedStillLeavesFontsHex) {
  TFormRig rig;
  rig.Form->PortTextChanged("COM9");
  rig.Offer(SampleSheet(), "font.bmp");
  rig.Form->Button1Click();
  EXPECT_EQ(rig.Log(), (TLines{"Reading a file...", "The file size was read: 74178 bytes.", "Connecting....",
                               "Error opening port.", "   Cannot open COM9: The system cannot find the file specified.",
                               "Port disconnected."}))
      << "a failed connection has its line, as in the upgrade";
  EXPECT_EQ(rig.Form->LastResult(), orPortError);
  // The table is written before the connection is tried, so it exists even though COM9 fails.
  EXPECT_EQ(std::filesystem::file_size(rig.Dir.File("fonts.hex")), 16320u);
}

// The glyph table goes beside the sheet it was made from, whatever folder the
// window was started in; the log's lines are those of any run.
TEST(FontUpload, TableIsSavedBesideTheSheet) {
  TFormRig rig;
  const std::string folder = rig.Dir.File("sheets");
  std::filesystem::create_directory(folder);
  const std::vector<uint8_t> sheet = SampleSheet();
  test::WriteFileBytes(folder + "/font.bmp", std::string(sheet.begin(), sheet.end()));
  rig.Services.Answers.push_back(folder + "/font.bmp");
  rig.Form->Button1Click();
  EXPECT_EQ(rig.Form->LastResult(), orCompleted);
  EXPECT_EQ(std::filesystem::file_size(folder + "/fonts.hex"), 16320u);
  EXPECT_FALSE(std::filesystem::exists(rig.Dir.File("fonts.hex"))) << "nothing in the current folder";
  // A table that cannot be written there is named as the log always named it.
  std::filesystem::remove(folder + "/fonts.hex");
  std::filesystem::create_directory(folder + "/fonts.hex");
  rig.Services.Answers.push_back(folder + "/font.bmp");
  rig.Form->Button1Click();
  EXPECT_EQ(rig.Log().back(), "Error: [Cannot create file fonts.hex].");
}

TEST(FontUpload, FailedTransferLogsItsLine) {
  sim::TDeviceOptions options;
  // The simulated device gets a page-number fault, so the run ends in a transfer error and the
  // port is still disconnected.
  options.Faults = {sim::TFault{sim::fkPageNumber, false, 10}};
  TFormRig rig(options);
  rig.Offer(SampleSheet(), "font.bmp");
  rig.Form->Button1Click();
  EXPECT_EQ(TLines(rig.Log().end() - 3, rig.Log().end()),
            (TLines{"      Page number error.", "Fonts sending error.", "Port disconnected."}));
  EXPECT_EQ(rig.Form->LastResult(), orTransferError);
}

TEST(FontUpload, SecondRunStartsAtTheFirstSheet) {
  TFormRig rig;
  const std::string path = rig.Offer(SampleSheet(), "font.bmp");
  rig.Form->PortTextChanged("COM9");
  // This run fails at COM9 but still remembers the sheet. The next dialog opens on that file and
  // its folder, and the queued nullopt then cancels it.
  rig.Form->Button1Click();
  rig.Services.Answers.push_back(std::nullopt);
  rig.Form->Button1Click();
  EXPECT_EQ(rig.Services.Dialogs[1].FileName, path);
  EXPECT_EQ(rig.Services.Dialogs[1].InitialDir, rig.Dir.Path());
}

}  // namespace
}  // namespace kelvo
