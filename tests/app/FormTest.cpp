#include "app/Form.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include <functional>
#include <stdexcept>
#include <tuple>

#include "base/HostName.h"
#include "firmware/FirmwareWriter.h"
#include "protocol/LineQuiet.h"
#include "records/RecordStore.h"
#include "support/FormRig.h"

namespace kelvo {
namespace {

using test::TFormRig;
using TNames = std::vector<std::string>;

TEST(Form, ConstructionLaysOutEveryControl) {
  TFormRig rig;
  TForm1& f = *rig.Form;
  EXPECT_EQ(f.Caption, "Pellix bootloader v1.34.1");
  EXPECT_EQ(f.Left, 1419);
  EXPECT_EQ(f.Top, 302);
  EXPECT_EQ(f.Width, 380);
  EXPECT_EQ(f.Height, 441);
  EXPECT_EQ(f.ClientWidth, 364);
  EXPECT_EQ(f.ClientHeight, 402);
  EXPECT_TRUE(f.PanelDoubleBuffered);
  struct TRow {
    const char* Name;
    int Left, Top, Width, Height, TabOrder;
    const char* Text;
  };
  const TRow rows[] = {{"LabelPort", 8, 4, 22, 13, -1, "Port:"},       {"ComboBoxPort", 8, 20, 113, 21, 2, "COM3"},
                       {"ButtonFlash", 144, 0, 90, 25, 0, "Upgrade"},  {"Memo", 8, 104, 354, 289, 1, ""},
                       {"Label1", 8, 88, 51, 13, -1, "Messages:"},      {"Panel", 0, 0, 364, 402, 0, ""},
                       {"LabelBaudrate", 152, 36, 73, 13, -1, "Speed: 115200"},
                       {"ComboBoxSpeed", 264, 28, 89, 21, 3, "9600"},   {"ProgressBar1", 8, 64, 361, 17, 4, ""},
                       {"Button1", 264, 0, 89, 25, 5, "Send fonts"}};
  const std::vector<const TControl*> controls = f.Controls();
  ASSERT_EQ(controls.size(), 10u);
  for (size_t i = 0; i < controls.size(); ++i) {
    const TControl& c = *controls[i];
    EXPECT_EQ(c.Name, rows[i].Name);
    EXPECT_EQ(c.Left, rows[i].Left) << c.Name;
    EXPECT_EQ(c.Top, rows[i].Top) << c.Name;
    EXPECT_EQ(c.Width, rows[i].Width) << c.Name;
    EXPECT_EQ(c.Height, rows[i].Height) << c.Name;
    EXPECT_EQ(c.TabOrder, rows[i].TabOrder) << c.Name;
    EXPECT_EQ(c.Text, rows[i].Text) << c.Name;
  }
  EXPECT_EQ(f.ComboBoxSpeed.Items, (TNames{"2400", "4800", "9600", "19200", "28800", "38400", "57600", "115200",
                                           "230400", "250000", "500000", "1000000"}));
  EXPECT_EQ(f.ComboBoxSpeed.ItemIndex, 2);
  EXPECT_TRUE(f.ComboBoxSpeed.ListOnly);
  EXPECT_FALSE(f.ComboBoxPort.ListOnly);
  EXPECT_EQ(f.ComboBoxPort.Hint, "Port komunikacyjny");
  EXPECT_EQ(f.ComboBoxPort.DropDownCount, 16);
  EXPECT_EQ(f.ProgressBar1.Max, 100);
  EXPECT_EQ(f.ProgressBar1.Position, 0);
  EXPECT_TRUE(f.Memo.ReadOnly);
  EXPECT_FALSE(f.COMSocket().IsOpen());
}

TEST(Form, PortListAtCreationAndOnDropDown) {
  {
    TFormRig rig({}, {});
    EXPECT_TRUE(rig.Form->ComboBoxPort.Items.empty());
    EXPECT_EQ(rig.Form->ComboBoxPort.ItemIndex, -1);
    EXPECT_EQ(rig.Form->ComboBoxPort.Text, "");
  }
  TFormRig rig({}, {"COM1", "COM2", "COM10"});
  EXPECT_EQ(rig.Form->ComboBoxPort.ItemIndex, 0);
  EXPECT_EQ(rig.Form->ComboBoxPort.Text, "COM1");
  rig.Form->PortTextChanged("COM7");  // typed
  rig.Ports = {"COM2", "COM4"};
  rig.Form->ComboBoxPortDropDown();
  EXPECT_EQ(rig.Form->ComboBoxPort.Items, (TNames{"COM2", "COM4"}));
  EXPECT_EQ(rig.Form->ComboBoxPort.Text, "COM7");
  EXPECT_EQ(rig.Form->ComboBoxPort.ItemIndex, -1);
}

TEST(Form, ResizeMovesAndGrowsByAnchorsAndHoldsTheMinimum) {
  TFormRig rig;
  TForm1& f = *rig.Form;
  f.SetBounds(100, 50, 500, 600);
  EXPECT_EQ(f.ClientWidth, 484);
  EXPECT_EQ(f.ClientHeight, 561);
  EXPECT_EQ(f.ButtonFlash.Left, 144 + 120);
  EXPECT_EQ(f.ButtonFlash.Width, 90);
  EXPECT_EQ(f.Memo.Width, 354 + 120);
  EXPECT_EQ(f.Memo.Height, 289 + 159);
  EXPECT_EQ(f.Panel.Width, 484);
  EXPECT_EQ(f.Panel.Height, 561);
  for (const TControl* c : {&f.LabelPort, static_cast<const TControl*>(&f.ComboBoxPort), &f.Button1, &f.LabelBaudrate,
                            static_cast<const TControl*>(&f.ComboBoxSpeed), static_cast<const TControl*>(&f.ProgressBar1),
                            &f.Label1}) {
    EXPECT_EQ(c->Left, c->DesignLeft) << c->Name;
    EXPECT_EQ(c->Top, c->DesignTop) << c->Name;
    EXPECT_EQ(c->Width, c->DesignWidth) << c->Name;
  }
  f.SetBounds(100, 50, 200, 100);
  EXPECT_EQ(f.Width, 380);
  EXPECT_EQ(f.Height, 320);
  EXPECT_EQ(f.Memo.Height, 289 - 121);
  f.SetBounds(0, 0, 380, 441);
  EXPECT_EQ(f.Memo.Width, 354);
  EXPECT_EQ(f.ButtonFlash.Left, 144);
}

TEST(Form, WindowOpensWhereLaidOutWhenItFitsAndInsideTheScreenOtherwise) {
  const TRect laidOut{1419, 302, 1419 + 380, 302 + 441};
  struct TCase {
    TRect Area;
    TRect Expected;
  };
  for (const TCase& c : {TCase{{0, 0, 1920, 1040}, laidOut},                             // fits: kept
                         TCase{{0, 0, 1280, 984}, {900, 302, 1280, 743}},               // too far right
                         TCase{{0, 0, 1024, 600}, {644, 159, 1024, 600}},               // right and low
                         TCase{{0, 0, 300, 300}, {0, 0, 380, 441}},                     // larger than the area
                         TCase{{1920, 0, 3840, 1080}, {1920, 302, 2300, 743}}}) {       // a monitor to the right
    const TRect r = FitIntoWorkArea(laidOut, c.Area);
    EXPECT_EQ(r.Left, c.Expected.Left);
    EXPECT_EQ(r.Top, c.Expected.Top);
    EXPECT_EQ(r.Right, c.Expected.Right);
    EXPECT_EQ(r.Bottom, c.Expected.Bottom);
  }
}

TEST(Form, ClickWhileBusyIsRefused) {
  // A button clicked while the dialog is open (the other one, or the same):
  // the model is busy then, and so is the port box's list.
  using THandler = void (TForm1::*)();
  for (const auto& [first, second] : {std::pair<THandler, THandler>{&TForm1::ButtonFlashClick, &TForm1::Button1Click},
                                      {&TForm1::Button1Click, &TForm1::ButtonFlashClick},
                                      {&TForm1::ButtonFlashClick, &TForm1::ButtonFlashClick}}) {
    TFormRig rig;
    TForm1& form = *rig.Form;
    rig.Services.OnDialog = [&, second = second] {
      (form.*second)();
      form.ComboBoxPortDropDown();
    };
    rig.Ports = {"COM4"};
    rig.Services.Answers.push_back(std::nullopt);
    (form.*first)();
    EXPECT_EQ(rig.Services.Dialogs.size(), 1u) << "the second click started nothing";
    EXPECT_EQ(form.ComboBoxPort.Items, TNames{"COM3"}) << "the list stays while busy";
    EXPECT_FALSE(form.Busy());
  }
}

// The window says why a port could not be opened, under the log's own line:
// the system's reason and, where there is one, what to do.
TEST(Form, APortThatCannotBeOpenedIsSaidWhy) {
  struct TCase {
    const char* Port;
    bool Held;
    const char* Why;
  };
  for (const TCase& c : {TCase{"COM3", true, "   COM3 is busy: another program holds it."},
                         TCase{"COM9", false, "   Cannot open COM9: The system cannot find the file specified."},
                         TCase{"LPT1", false, "   LPT1 is no port name: COM and a number, such as COM3."},
                         // What the user typed keeps its case.
                         TCase{"rfc2217://", false, "   rfc2217:// is no network port: no host."},
                         TCase{"tcp://host", false, "   tcp://host is no network port: no port number after the host."}}) {
    TFormRig rig;
    rig.Serial->HeldElsewhere = c.Held;
    rig.Form->PortTextChanged(c.Port);
    rig.Offer(WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(10, 1), {}, {}), "fw.fw");
    rig.Form->ButtonFlashClick();
    const TNames& log = rig.Log();
    ASSERT_GE(log.size(), 3u) << c.Port;
    EXPECT_EQ(TNames(log.end() - 3, log.end()), (TNames{"Error opening port.", c.Why, "Port disconnected."})) << c.Port;
    EXPECT_EQ(rig.Form->LastResult(), orPortError);
  }
}

// Where the system's setting names a store, every window run is recorded
// there with this computer's name; a store that cannot take it is one line
// of the log, and the run's own result stands.
TEST(Form, EachRunIsRecordedWhereTheSystemsSettingSays) {
  struct TCase {
    const char* What;
    std::string Setting;  // the setting file's text; "" for none
    size_t Records;
    bool Said;
  };
  test::TTempDir dir;
  for (const TCase& c : {TCase{"a database", "# the line's records\n  " + dir.File("line.db") + "  \n", 1, false},
                         TCase{"no setting", "", 0, false},
                         TCase{"a store that cannot be made", dir.File("no/such/folder/line.db") + "\n", 0, true}}) {
    TFormRig rig;
    rig.Form->SetResultsSpool(dir.File("spool.db"));
    const std::string setting = dir.File("results");
    std::filesystem::remove(setting);
    std::filesystem::remove(dir.File("line.db"));
    if (!c.Setting.empty()) test::WriteFileBytes(setting, c.Setting);
    rig.Form->SetResultsSetting(setting);
    rig.Offer(WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(10, 1), {}, {}), "fw.fw");
    rig.Form->ButtonFlashClick();
    EXPECT_EQ(rig.Form->LastResult(), orCompleted) << c.What;
    const bool said = rig.Log().back().rfind("The record was not written: ", 0) == 0;
    EXPECT_EQ(said, c.Said) << c.What << ": " << rig.Log().back();
    EXPECT_EQ(rig.Log()[rig.Log().size() - (said ? 2 : 1)], "Port disconnected.") << c.What;
    if (c.Records == 0) continue;
    std::string reason;
    const std::unique_ptr<TRecordStore> store = OpenRecordStore(dir.File("line.db"), {}, reason);
    ASSERT_NE(store, nullptr) << reason;
    std::vector<TRecord> records;
    ASSERT_TRUE(store->Read({}, records));
    ASSERT_EQ(records.size(), c.Records) << c.What;
    EXPECT_EQ(records[0].Result, "completed");
    EXPECT_EQ(records[0].Port, "COM3");
    EXPECT_EQ(records[0].Operation, "upgrade");
    EXPECT_EQ(records[0].Station, HostName());
    EXPECT_EQ(records[0].ProtocolVersion, "3");
  }
}

// The setting names a store whole (a path from the root, or odbc:...):
// anything else is one line of the log and no record, never a store made
// wherever the window happens to be; a second line is said.
TEST(Form, TheRecordsSettingNamesAStoreWholeOrIsSaid) {
  test::TTempDir dir;
  const std::string setting = dir.File("results");
  struct TCase {
    std::string Text;
    std::string Said;  // the log's line after "Port disconnected."
  } cases[] = {
      {"line.db\n", "The records setting " + setting +
                        " holds no store: 'line.db' is neither a whole path nor odbc:...; the run is not recorded."},
      {std::string(1 << 20, 'x'), "The records setting " + setting + " holds no store: it is over 4 KiB, which no setting is."},
      {dir.File("line.db") + "\n" + dir.File("other.db") + "\n",
       "The records setting " + setting + " has 2 lines; only the first names the store."},
  };
  for (const TCase& c : cases) {
    TFormRig rig;
    rig.Form->SetResultsSpool(dir.File("spool.db"));
    test::WriteFileBytes(setting, c.Text);
    rig.Form->SetResultsSetting(setting);
    rig.Offer(WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(10, 1), {}, {}), "fw.fw");
    rig.Form->ButtonFlashClick();
    const auto& log = rig.Log();
    const auto end = std::find(log.begin(), log.end(), "Port disconnected.");
    ASSERT_NE(end, log.end());
    ASSERT_NE(end + 1, log.end()) << c.Said;
    EXPECT_EQ(*(end + 1), c.Said);
    EXPECT_FALSE(std::filesystem::exists(rig.Dir.File("line.db"))) << "no store made where the window is";
  }
  EXPECT_TRUE(std::filesystem::exists(dir.File("line.db"))) << "the first line's store";
}

// A store that keeps the record waiting (a SQLite file another program
// holds) never freezes the window: its messages are served meanwhile, and
// the record goes to the spool, to be sent once the file is free.
TEST(Form, ARecordWaitingForItsStoreServesTheWindowAndIsSpooled) {
  test::TTempDir dir;
  const std::string db = dir.File("line.db");
  {
    std::string reason;
    ASSERT_NE(OpenRecordStore(db, {}, reason), nullptr) << reason;
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  TFormRig rig;
  rig.Form->SetResultsSpool(dir.File("spool.db"));
  test::WriteFileBytes(dir.File("results"), db + "\n");
  rig.Form->SetResultsSetting(dir.File("results"));
  int pumpsAfterTheRun = 0;
  rig.Services.OnPump = [&] {
    if (!rig.Log().empty() && std::find(rig.Log().begin(), rig.Log().end(), "Port disconnected.") != rig.Log().end())
      ++pumpsAfterTheRun;
  };
  rig.Offer(WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(10, 1), {}, {}), "fw.fw");
  rig.Form->ButtonFlashClick();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(rig.Form->LastResult(), orCompleted);
  EXPECT_GT(pumpsAfterTheRun, 10) << "the window's messages served while the record waited";
  EXPECT_EQ(rig.Log().back().rfind("The records cannot reach " + db + " (", 0), 0u) << rig.Log().back();
  EXPECT_NE(rig.Log().back().find("they are kept in " + dir.File("spool.db") + " and sent when it answers."),
            std::string::npos)
      << rig.Log().back();
  TStoreOptions options;
  options.Spool = dir.File("spool.db");
  std::string reason;
  const std::unique_ptr<TRecordStore> store = OpenRecordStore(db, options, reason);
  ASSERT_NE(store, nullptr) << reason;
  std::vector<TRecord> records;
  ASSERT_TRUE(store->Read({}, records));
  EXPECT_EQ(records.size(), 1u) << "sent from the spool, not lost";
}

// A file dialog that fails (the toolkit raises) leaves the window usable.
TEST(Form, BusyEndsOnEveryPathOut) {
  TFormRig rig;
  rig.Services.OnDialog = [] { throw std::runtime_error("the dialog could not be shown"); };
  EXPECT_THROW(rig.Form->ButtonFlashClick(), std::runtime_error);
  EXPECT_FALSE(rig.Form->Busy());
  EXPECT_THROW(rig.Form->Button1Click(), std::runtime_error);
  EXPECT_FALSE(rig.Form->Busy());
}

// What the user does with the two boxes, as the front ends forward it: the
// port box takes any text and any entry of its list; the speed box only an
// entry of its list, and its speed is what the font upload connects at.
TEST(Form, BoxesTakeWhatTheirRulesAllow) {
  TFormRig rig({}, {"COM1", "COM2"});
  TForm1& f = *rig.Form;
  struct TStep {
    std::function<void()> Do;
    const char* PortText;
    int PortIndex;
    const char* SpeedText;
    int SpeedIndex;
  };
  const TStep steps[] = {
      {[] {}, "COM1", 0, "9600", 2},
      {[&] { f.PortChosen(1); }, "COM2", 1, "9600", 2},
      {[&] { f.PortTextChanged("/dev/ttyUSB0"); }, "/dev/ttyUSB0", 1, "9600", 2},
      {[&] { f.PortChosen(2); }, "/dev/ttyUSB0", 1, "9600", 2},   // no such entry
      {[&] { f.PortChosen(-1); }, "/dev/ttyUSB0", 1, "9600", 2},
      {[&] { f.SpeedChosen(7); }, "/dev/ttyUSB0", 1, "115200", 7},
      {[&] { f.SpeedChosen(12); }, "/dev/ttyUSB0", 1, "115200", 7},  // past the list
      {[&] { f.SpeedChosen(-1); }, "/dev/ttyUSB0", 1, "115200", 7},
      {[&] { f.SpeedChosen(11); }, "/dev/ttyUSB0", 1, "1000000", 11},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].Do();
    EXPECT_EQ(f.ComboBoxPort.Text, steps[i].PortText) << "step " << i;
    EXPECT_EQ(f.ComboBoxPort.ItemIndex, steps[i].PortIndex) << "step " << i;
    EXPECT_EQ(f.ComboBoxSpeed.Text, steps[i].SpeedText) << "step " << i;
    EXPECT_EQ(f.ComboBoxSpeed.ItemIndex, steps[i].SpeedIndex) << "step " << i;
  }
}

// The whole frame fits on the screen: a taller frame (a larger title bar, a
// higher scale) moves the window up rather than off the bottom.
TEST(Form, PlaceWindowFitsTheWholeFrame) {
  struct TCase {
    int FrameWidth, FrameHeight;
    TRect Area, Expected;
  };
  for (const TCase& c : {TCase{16, 39, {0, 0, 1920, 1040}, {1419, 302, 1419 + 380, 302 + 441}},
                         TCase{16, 39, {0, 0, 1280, 720}, {900, 279, 1280, 720}},
                         TCase{10, 60, {0, 0, 1280, 720}, {906, 258, 1280, 720}},
                         TCase{16, 39, {0, 0, 300, 300}, {0, 0, 380, 441}}}) {
    TFormRig rig;
    const TRect r = rig.Form->PlaceWindow(c.FrameWidth, c.FrameHeight, c.Area);
    EXPECT_EQ(std::make_tuple(r.Left, r.Top, r.Right, r.Bottom),
              std::make_tuple(c.Expected.Left, c.Expected.Top, c.Expected.Right, c.Expected.Bottom))
        << c.FrameHeight << " in " << c.Area.Right << "x" << c.Area.Bottom;
    const TForm1& f = *rig.Form;
    EXPECT_EQ(std::make_tuple(f.Left, f.Top, f.Width, f.Height),
              std::make_tuple(r.Left, r.Top, f.ClientWidth + c.FrameWidth, f.ClientHeight + c.FrameHeight));
  }
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// Closing the window while a transfer runs: the question; No changes nothing
// and the transfer completes; Yes stops it through its closing steps, and the
// window closes once the operation has ended. Idle, the window just closes.
TEST(FormWhileBusy, CloseAsksAndYesStopsThenCloses) {
  for (bool yes : {false, true}) {
    test::TFormRig rig;
    EXPECT_TRUE(rig.Form->CloseRequested()) << "idle: closes at once";
    rig.Offer(WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(264 * 6, 0x11), {}, {}), "fw.fw");
    rig.Services.ConfirmAnswer = yes;
    rig.Services.OnPump = [&] {
      if (rig.Line.Device.Records().size() == 3 && rig.Services.Questions.empty()) {
        EXPECT_FALSE(rig.Form->CloseRequested()) << "never closes while busy";
        // The close button again: after Yes the window closes once the run
        // has ended, with no second question; after No the user is asked again.
        EXPECT_FALSE(rig.Form->CloseRequested()) << "never closes while busy";
      }
    };
    rig.Form->ButtonFlashClick();
    const std::string question = "A transfer is under way. Stop it and close the window?";
    const std::vector<std::string> asked(yes ? 1 : 2, question);
    EXPECT_EQ(rig.Services.Questions, asked);
    EXPECT_EQ(rig.Form->LastResult(), yes ? orStopped : orCompleted);
    EXPECT_EQ(rig.Services.Closes, yes ? 1 : 0);
    EXPECT_EQ(rig.Line.Device.Restarted(), !yes) << "a stopped upgrade sends no restart";
    EXPECT_FALSE(rig.Form->COMSocket().IsOpen());
    if (yes) {
      EXPECT_EQ(rig.Log().back(), "Port disconnected.");
    }
  }
}

// A question that stays open 5 s while a page's answer is awaited (the
// toolkit's question is modal: the transfer's loop stands still meanwhile),
// then No: the answer that came meanwhile is read, and the log is exactly
// that of a run without the question; the device holds the file.
TEST(FormWhileBusy, NoAfterFiveSecondsLeavesTheLogAsWithoutTheQuestion) {
  const std::vector<uint8_t> flash(264 * 8, 0x3C);
  std::vector<std::string> plain;
  for (const bool ask : {false, true}) {
    sim::TDeviceOptions options;
    options.LineRate = true;
    options.ProcessingUs = 20000;
    test::TFormRig rig(options);
    rig.Serial->WritesTakeWireTime = true;
    rig.Offer(WriteFirmwareFile({3, 264, 32, 264}, flash, {}, {}), "fw.fw");
    bool asked = false;
    rig.Services.OnPump = [&] {
      // Inside the wait for page 4's answer.
      if (!ask || asked || rig.Line.Device.Records().size() != 5) return;
      asked = true;
      rig.Form->KeyEscape();
    };
    rig.Services.ConfirmAnswer = false;
    rig.Services.OnConfirm = [&] { rig.Line.Clock.SleepMs(5000); };
    rig.Form->ButtonFlashClick();
    EXPECT_EQ(rig.Form->LastResult(), orCompleted);
    EXPECT_EQ(rig.Line.Device.WrittenMemory(sim::mFlash), flash);
    if (!ask) {
      plain = rig.Log();
      continue;
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(rig.Services.Questions, std::vector<std::string>{"Stop the transfer?"});
    EXPECT_EQ(rig.Log(), plain);
  }
}

// Esc during a wait for a silent device: the question, and Yes stops the run
// within a message interval; the window stays.
TEST(FormWhileBusy, EscDuringASilentWaitStopsTheTransfer) {
  sim::TDeviceOptions silent;
  silent.Faults = {sim::TFault{sim::fkDrop, true, 0, 0, 300}};
  test::TFormRig rig(silent);
  rig.Offer(WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(264, 0x11), {}, {}), "fw.fw");
  rig.Services.ConfirmAnswer = true;
  uint32_t asked = 0;
  rig.Services.OnPump = [&] {
    if (asked == 0 && rig.Line.Clock.TickMs() >= 1000) {
      asked = rig.Line.Clock.TickMs();
      rig.Form->KeyEscape();
    }
  };
  rig.Form->ButtonFlashClick();
  EXPECT_EQ(rig.Services.Questions, std::vector<std::string>{"Stop the transfer?"});
  EXPECT_EQ(rig.Form->LastResult(), orStopped);
  // Within a message interval, and then the moment in which an answer to
  // the request is let come.
  EXPECT_LE(rig.Line.Clock.TickMs() - asked, 50u + BlcListenMs) << "stopped within a message interval";
  EXPECT_EQ(rig.Services.Closes, 0);
  EXPECT_FALSE(rig.Form->Busy());
  EXPECT_EQ(rig.Log().back(), "Port disconnected.");
  rig.Form->KeyEscape();
  EXPECT_EQ(rig.Services.Questions.size(), 1u) << "idle, Esc asks nothing";
}

}  // namespace
}  // namespace kelvo
