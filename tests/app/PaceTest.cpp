// Upgrades into devices that take their time over every page, in virtual
// time, with the faults that put replies out of step: a reply sent twice, a
// reply later than its time-out, and then a refusal. Whatever the device's
// pace, a run either succeeds with every memory equal to the file, or fails
// with its failure line; never a success with a page missing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "firmware/FirmwareWriter.h"
#include "support/Bytes.h"
#include "support/FormRig.h"

namespace kelvo {
namespace {

using TBytes = std::vector<uint8_t>;
using TLines = std::vector<std::string>;
using sim::TFault;
using test::TFormRig;
using test::Padded;
using test::Pattern;

// Flash is pages 1 to 4 of the session, EEPROM 5 to 7, flash_rbf 8 and 9.
const TBytes Flash = Pattern(264 * 3 + 50, 1), Eeprom = Pattern(32 * 2 + 5, 2), FlashRbf = Pattern(264 * 2, 3);

bool MemoriesHoldTheFile(const TFormRig& rig) {
  const sim::TBootLoaderDevice& device = rig.Line.Device;
  return device.WrittenMemory(sim::mFlash) == Padded(Flash, 264) &&
         device.WrittenMemory(sim::mEeprom) == Padded(Eeprom, 32) &&
         device.WrittenMemory(sim::mFlashRbf) == FlashRbf && device.Restarted();
}

bool Logged(const TLines& log, const std::string& line) {
  for (const std::string& l : log)
    if (l == line) return true;
  return false;
}

struct TShift {
  const char* Name;
  std::vector<TFault> Faults;  // on the session's page 2, or the last page of a section (4 and 7)
};

struct TRefusal {
  const char* Name;
  uint32_t Page;  // 0: none
};

TEST(DevicePace, NoDeviceSpeedOrFaultMakesAFalseSuccess) {
  const TShift shifts[] = {
      {"no fault", {}},
      {"reply doubled at once", {TFault{sim::fkDup, false, 2, 0, 1, 0}}},
      {"reply doubled 60 ms apart", {TFault{sim::fkDup, false, 2, 0, 1, 60}}},
      {"reply doubled 200 ms apart", {TFault{sim::fkDup, false, 2, 0, 1, 200}}},
      {"reply one time-out late", {TFault{sim::fkLate, false, 2, 0, 1, 3100}}},
      // The next section judges a copy of the last page's answer.
      {"the last flash page's reply doubled at once", {TFault{sim::fkDup, false, 4, 0, 1, 0}}},
      {"the last flash page's reply doubled 60 ms apart", {TFault{sim::fkDup, false, 4, 0, 1, 60}}},
      {"the last EEPROM page's reply doubled 200 ms apart", {TFault{sim::fkDup, false, 7, 0, 1, 200}}},
      {"the last flash page's reply one time-out late", {TFault{sim::fkLate, false, 4, 0, 1, 3100}}},
  };
  const TRefusal refusals[] = {{"no refusal", 0}, {"a middle page refused", 3},
                               {"the last flash page refused (EEPROM follows)", 4}, {"the last page refused", 9}};
  for (uint32_t delayMs : {0u, 40u, 100u, 300u})
    for (const TShift& shift : shifts)
      for (const TRefusal& refusal : refusals) {
        const std::string row = std::to_string(delayMs) + " ms, " + shift.Name + ", " + refusal.Name;
        sim::TDeviceOptions options;
        options.LineRate = true;
        options.ProcessingUs = delayMs * 1000;
        options.Faults = shift.Faults;
        if (refusal.Page) options.Faults.push_back(TFault{sim::fkNack, false, refusal.Page});
        TFormRig rig(options);
        rig.Offer(WriteFirmwareFile({3, 264, 32, 264}, Flash, Eeprom, FlashRbf), "firmware.fw");
        rig.Form->ButtonFlashClick();
        const TOperationResult result = rig.Form->LastResult();
        if (result == orCompleted) {
          EXPECT_TRUE(MemoriesHoldTheFile(rig)) << row << ": a success the device's memories do not show";
        } else {
          EXPECT_EQ(result, orTransferError) << row;
          EXPECT_TRUE(Logged(rig.Log(), "Flash sending error.") || Logged(rig.Log(), "Eeprom sending error.") ||
                      Logged(rig.Log(), "Flash_rbf sending error."))
              << row;
        }
        // A reply sent twice or late says nothing false: alone, it must not
        // cost the upgrade.
        if (refusal.Page == 0) {
          EXPECT_EQ(result, orCompleted) << row;
        }
        EXPECT_FALSE(rig.Form->COMSocket().IsOpen()) << row;
      }
}

// A host whose write calls return up to 20 ms after their bytes went out
// (at random), and devices that take 0, 10 and 100 ms over a page: a healthy
// line never makes a page go again, and every upgrade completes.
TEST(DevicePace, AHostThatReturnsFromWritesLateMakesNoFalseRepeat) {
  std::mt19937 random(20261213);
  for (uint32_t delayMs : {0u, 10u, 100u})
    for (int run = 0; run < 100; ++run) {
      sim::TDeviceOptions options;
      options.LineRate = true;
      options.ProcessingUs = delayMs * 1000;
      TFormRig rig(options);
      rig.Serial->WritesTakeWireTime = true;
      rig.Serial->WriteReturnsLateMs = [&] { return std::uniform_int_distribution<uint32_t>(0, 20)(random); };
      rig.Offer(WriteFirmwareFile({3, 264, 32, 264}, Flash, Eeprom, FlashRbf), "firmware.fw");
      rig.Form->ButtonFlashClick();
      const std::string row = std::to_string(delayMs) + " ms a page, run " + std::to_string(run);
      ASSERT_EQ(rig.Form->LastResult(), orCompleted) << row;
      EXPECT_TRUE(MemoriesHoldTheFile(rig)) << row;
      for (const std::string& line : rig.Log())
        ASSERT_EQ(line.find("goes again"), std::string::npos) << row << ": " << line;
    }
}

// A run stopped anywhere (in the version wait, between pages, in a reply
// wait, in the middle of a page's write, in a section's last quiet window)
// leaves a device that takes 100 ms over every page ready for the next run:
// the frame under way goes out whole, an answer still owed is let come
// before the port closes, and the next run listens before it asks. The same
// upgrade at once then succeeds, on a strict device too.
TEST(DevicePace, AStoppedRunLeavesTheDeviceReadyForTheNext) {
  constexpr size_t Version = 7, FlashPage = 7 + 264, EepromPage = 7 + 32;
  constexpr size_t FlashEnd = Version + 4 * FlashPage, EepromEnd = FlashEnd + 3 * EepromPage;
  struct TPoint {
    const char* Name;
    size_t Written;  // bytes the host has written
    int Where;       // 0: waiting for an answer, 1: writing, 2: between pages (messages run, nothing owed)
  };
  const TPoint points[] = {
      {"version wait", Version, 0},
      {"between flash pages 1 and 2", Version + FlashPage, 2},
      {"flash page 2's answer", Version + 2 * FlashPage, 0},
      {"writing flash page 3", Version + 2 * FlashPage + 100, 1},
      {"flash's last answer", FlashEnd, 0},
      {"writing EEPROM page 1", FlashEnd + 10, 1},
      {"EEPROM's last quiet window", EepromEnd, 2},
      {"writing flash_rbf page 1", EepromEnd + 100, 1},
      {"writing flash_rbf page 2", EepromEnd + FlashPage + 200, 1},
      {"flash_rbf's last answer", EepromEnd + 2 * FlashPage, 0},
  };
  const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, Flash, Eeprom, FlashRbf);
  for (const TPoint& point : points) {
    sim::TDeviceOptions options;
    options.LineRate = true;
    options.ProcessingUs = 100000;
    options.Strict = true;
    TFormRig rig(options);
    rig.Serial->WritesTakeWireTime = true;
    bool pumping = false;
    auto due = [&] {
      const size_t written = rig.Serial->Written.size();
      switch (point.Where) {
        case 0: return written == point.Written && !rig.Serial->InWrite && rig.Line.Device.HasPending();
        case 1: return written >= point.Written && rig.Serial->InWrite;
        default: return written == point.Written && pumping && !rig.Line.Device.HasPending();
      }
    };
    rig.Line.Clock.AfterSleep = [&](uint32_t) {
      if (due()) rig.Form->RequestStop();
    };
    rig.Services.OnPump = [&] {
      pumping = true;
      if (due()) rig.Form->RequestStop();
      pumping = false;
    };
    rig.Offer(file, "firmware.fw");
    rig.Form->ButtonFlashClick();
    EXPECT_EQ(rig.Form->LastResult(), orStopped) << point.Name;
    ASSERT_GE(rig.Log().size(), 3u);
    EXPECT_NE(rig.Log()[rig.Log().size() - 3].find("the device was not restarted."), std::string::npos) << point.Name;
    EXPECT_FALSE(rig.Line.Device.Restarted()) << point.Name;

    rig.Line.Clock.AfterSleep = nullptr;
    rig.Services.OnPump = nullptr;
    rig.Offer(file, "firmware.fw");
    rig.Form->ButtonFlashClick();
    EXPECT_EQ(rig.Form->LastResult(), orCompleted) << point.Name;
    EXPECT_TRUE(MemoriesHoldTheFile(rig)) << point.Name;
  }
}

// A line that carries bytes without end (another device talking, a wrong
// speed) ends the transfer within seconds with a line that says so, instead
// of 300 attempts that each wait for a quiet line; the next run's listen
// before its version request says the same.
TEST(DevicePace, ALineThatNeverGoesQuietFailsFastAndSaysSo) {
  sim::TDeviceOptions options;
  options.LineRate = true;
  options.Faults = {TFault{sim::fkBabble, true}};
  TFormRig rig(options);
  const TBytes file = WriteFirmwareFile({3, 264, 32, 264}, Flash, Eeprom, FlashRbf);
  rig.Offer(file, "firmware.fw");
  uint32_t pagesFrom = 0;
  rig.Services.OnPump = [&] {
    if (pagesFrom == 0 && rig.Log().back() == "   Number of pages to send: 4.") pagesFrom = rig.Line.Clock.TickMs();
  };
  rig.Form->ButtonFlashClick();
  EXPECT_EQ(rig.Form->LastResult(), orTransferError);
  const TLines& log = rig.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(TLines(log.end() - 3, log.end()),
            (TLines{"   The line does not go quiet: another device may be talking, or the speed is wrong.",
                    "Flash sending error.", "Port disconnected."}));
  EXPECT_LE(rig.Line.Clock.TickMs() - pagesFrom, 5000u);

  rig.Offer(file, "firmware.fw");
  rig.Form->ButtonFlashClick();
  EXPECT_EQ(rig.Form->LastResult(), orNoAnswer);
  EXPECT_EQ(TLines(rig.Log().end() - 4, rig.Log().end()),
            (TLines{"Reading protocol version...",
                    "   The line does not go quiet: another device may be talking, or the speed is wrong.",
                    "The protocol version has not been read..", "Port disconnected."}));
}

}  // namespace
}  // namespace kelvo
