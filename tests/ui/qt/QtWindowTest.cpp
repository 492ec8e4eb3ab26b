// kelvo-boot-loader's window on Qt's offscreen platform, over the simulated
// boot loader in virtual time: what it shows at start, the two operations
// with the file dialog answered through the dialog, the busy state, the close
// and Esc questions, the resize rule and the port list.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <sqlite3.h>
#include <unistd.h>

#include "firmware/FirmwareWriter.h"
#include "fonts/FontSheetWriter.h"
#include "sim/VirtualSerialDevice.h"
#include "support/MinisignKeys.h"
#include "support/ScriptedServer.h"
#include "support/FormRig.h"
#include "support/Listener.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "support/TransferLines.h"
#include "ui/qt/QtWindow.h"

namespace kelvo {
namespace {

std::string Utf8(const QString& text) { return text.toStdString(); }

// The window on the virtual line, with the ports the test gives.
struct TQtRig {
  explicit TQtRig(sim::TDeviceOptions options = {}) : Line(std::move(options)), Folder(Dir.Path()) {
    auto serial = std::make_unique<sim::TVirtualSerialDevice>(Line.Device, Line.Clock);
    Window = std::make_unique<ui::TQtWindow>(std::move(serial), Line.Clock,
                                             [this](std::vector<std::string>& list) { list = Ports; });
    Window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(Window.get()));
  }
  TForm1& Model() { return Window->Model(); }
  template <typename T>
  T* Widget(const TControl& control) {
    return dynamic_cast<T*>(Window->WidgetOf(control));
  }
  // A file of the rig's folder holding bytes; its path.
  std::string File(const char* name, const std::vector<uint8_t>& bytes) {
    const std::string path = Dir.File(name);
    test::WriteFileBytes(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
  std::vector<std::string> LogLines() {
    const QString text = Widget<QPlainTextEdit>(Model().Memo)->toPlainText();
    return text.isEmpty() ? std::vector<std::string>{} : test::SplitLines(Utf8(text));
  }

  std::vector<std::string> Ports = {"COM3"};
  test::TTempDir Dir;
  test::TVirtualLine Line;
  test::TWorkingFolder Folder;  // fonts.hex goes here
  std::unique_ptr<ui::TQtWindow> Window;
};

// Does what a person does with the next modal window once it shows: for a
// file dialog, puts the path into its name field and presses Enter; for a
// question, presses the given button.
void WhenModalShows(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(modal);
    }
  });
  timer->start();
}

void AnswerFileDialog(const std::string& path) {
  WhenModalShows([path](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr) << "a file dialog";
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    // Pasted rather than typed key by key: typing opens the name completer's
    // list, which would take the Enter.
    name->setText(QString::fromStdString(path));
    QTest::keyClick(name, Qt::Key_Return);
  });
}

void AnswerQuestion(QMessageBox::StandardButton answer, std::string* asked = nullptr) {
  WhenModalShows([answer, asked](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr) << "a question";
    if (asked) *asked = Utf8(box->text());
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No)) << "No is the default";
    box->button(answer)->click();
  });
}

std::vector<uint8_t> Firmware(size_t flashBytes = 700) {
  return WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(flashBytes, 0x11), {1, 2, 3}, {});
}

TEST(QtWindow, StartsWithTheModelsControlsTextsHintsAndTabOrder) {
  TQtRig rig;
  TForm1& model = rig.Model();
  EXPECT_EQ(Utf8(rig.Window->windowTitle()), "Pellix bootloader v1.34.1");
  const double scale = rig.Window->Scale();
  for (const TControl* c : model.Controls()) {
    QWidget* w = rig.Window->WidgetOf(*c);
    ASSERT_NE(w, nullptr) << c->Name;
    const QRect laidOut(qRound(c->Left * scale), qRound(c->Top * scale), qRound(c->Width * scale),
                        qRound(c->Height * scale));
    if (c->Kind == ckLabel) {
      // A label is at least as wide as its text.
      EXPECT_EQ(w->geometry().topLeft(), laidOut.topLeft()) << c->Name;
      EXPECT_EQ(w->height(), laidOut.height()) << c->Name;
      EXPECT_GE(w->width(), std::max(laidOut.width(), w->sizeHint().width())) << c->Name;
    } else {
      EXPECT_EQ(w->geometry(), laidOut) << c->Name;
    }
    EXPECT_TRUE(w->isEnabled()) << c->Name;
    EXPECT_EQ(Utf8(w->toolTip()), c->Hint) << c->Name;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      EXPECT_EQ(Utf8(label->text()), c->Text) << c->Name;
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
      EXPECT_EQ(Utf8(button->text()), c->Text) << c->Name;
    }
  }
  // Every text of the model unchanged, the Polish letters of the hint included.
  EXPECT_EQ(Utf8(rig.Window->WidgetOf(model.ComboBoxSpeed)->toolTip()), "Szybko\xC5\x9B\xC4\x87 transmisji");
  EXPECT_EQ(Utf8(rig.Window->WidgetOf(model.ComboBoxPort)->toolTip()), "Port komunikacyjny");
  auto* speed = rig.Widget<QComboBox>(model.ComboBoxSpeed);
  EXPECT_FALSE(speed->isEditable()) << "the speed comes from its list only";
  EXPECT_EQ(Utf8(speed->currentText()), "9600");
  ASSERT_EQ(speed->count(), static_cast<int>(model.ComboBoxSpeed.Items.size()));
  for (int i = 0; i < speed->count(); ++i) EXPECT_EQ(Utf8(speed->itemText(i)), model.ComboBoxSpeed.Items[i]);
  auto* port = rig.Widget<QComboBox>(model.ComboBoxPort);
  EXPECT_TRUE(port->isEditable());
  EXPECT_EQ(Utf8(port->currentText()), "COM3");
  auto* memo = rig.Widget<QPlainTextEdit>(model.Memo);
  EXPECT_TRUE(memo->isReadOnly());
  EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // Focus on Upgrade; Tab walks Upgrade, the log, the port, the speed, Send fonts.
  QApplication::setActiveWindow(rig.Window.get());
  EXPECT_TRUE(QTest::qWaitForWindowActive(rig.Window.get()));
  EXPECT_EQ(QApplication::focusWidget(), rig.Window->WidgetOf(model.ButtonFlash));
  const std::vector<QWidget*> order = {rig.Window->WidgetOf(model.ButtonFlash), memo, port, speed,
                                       rig.Window->WidgetOf(model.Button1)};
  EXPECT_EQ(ui::TabOrder(*rig.Window), order);
  for (size_t i = 1; i < order.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), order[i]) << "Tab " << i;
  }
  EXPECT_EQ(rig.Window->WidgetOf(model.ProgressBar1)->focusPolicy(), Qt::NoFocus);
}

// No text clipped: every label, button and box is at least as wide and as
// tall as its text needs in the font this screen gives. ctest runs this at
// 100 %, 125 %, 150 % and 200 %: Qt 6 scales a screen's pixels by its device
// pixel ratio, and a screen that reports more than 96 dpi scales the layout.
TEST(QtWindow, EveryTextFitsItsControlAtThisScale) {
  TQtRig rig;
  for (const TControl* c : rig.Model().Controls()) {
    QWidget* w = rig.Window->WidgetOf(*c);
    if (c->Kind != ckLabel && c->Kind != ckButton && c->Kind != ckComboBox) continue;
    QString text = QString::fromStdString(c->Text);
    if (auto* box = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < box->count(); ++i)
        if (box->itemText(i).size() > text.size()) text = box->itemText(i);
    }
    const QFontMetrics metrics(w->font());
    EXPECT_GE(w->width(), metrics.horizontalAdvance(text) + (c->Kind == ckLabel ? 0 : 8))
        << c->Name << " at " << rig.Window->devicePixelRatioF() * 100 << " %";
    EXPECT_GE(w->height(), metrics.height()) << c->Name << " at " << rig.Window->devicePixelRatioF() * 100 << " %";
  }
  if (const char* factor = std::getenv("QT_SCALE_FACTOR")) {
    EXPECT_DOUBLE_EQ(rig.Window->devicePixelRatioF(), std::atof(factor)) << "the scale this run was asked for";
  }
}

// The upgrade and the font upload through the buttons, each file chosen in
// the real file dialog: the log is the model's own, line for line as a window
// with no toolkit writes it for the same device and file; every control is
// disabled and the busy cursor shows while the transfer runs.
TEST(QtWindow, UpgradeAndFontsThroughTheDialogLogAsTheModelDoes) {
  TQtRig rig;
  const std::string fw = rig.File("fw.fw", Firmware());
  std::vector<std::string> disabled;
  bool busyCursor = false;
  AnswerFileDialog(fw);
  auto* look = new QTimer;
  look->setInterval(0);
  QObject::connect(look, &QTimer::timeout, [&] {
    if (!rig.Model().Busy() || QApplication::activeModalWidget()) return;
    look->stop();
    for (const TControl* c : rig.Model().Controls())
      if (!rig.Window->WidgetOf(*c)->isEnabled()) disabled.push_back(c->Name);
    busyCursor = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::BusyCursor;
  });
  look->start();
  rig.Widget<QPushButton>(rig.Model().ButtonFlash)->click();
  delete look;
  EXPECT_EQ(disabled.size(), rig.Model().Controls().size()) << "every control disabled mid-transfer";
  EXPECT_TRUE(busyCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the cursor back after the run";
  EXPECT_TRUE(rig.Line.Device.Restarted());

  const std::string sheet = rig.File("font.bmp", TFontSheet(170, 255).Bytes());
  AnswerFileDialog(sheet);
  rig.Widget<QPushButton>(rig.Model().Button1)->click();

  // The same two operations in the model alone, on a device of its own.
  test::TFormRig model;
  model.Offer(Firmware(), "fw.fw");
  model.Form->ButtonFlashClick();
  model.Offer(TFontSheet(170, 255).Bytes(), "font.bmp");
  model.Form->Button1Click();
  const std::vector<std::string> lines = rig.LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Port disconnected."), 2) << "both runs to their end";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Device restart ..."), lines.end());
  EXPECT_EQ(lines, rig.Model().Memo.Lines);
  EXPECT_EQ(test::WithoutRepeats(rig.LogLines()), test::WithoutRepeats(model.Log()));
  EXPECT_EQ(rig.Widget<QProgressBar>(rig.Model().ProgressBar1)->value(), rig.Model().ProgressBar1.Position);
}

// The records' store keeps the record waiting (a SQLite file another program
// holds; a server that accepts and never answers): the window keeps serving
// its messages all the while, and the record goes to the spool, said in the
// log, to be sent when the store answers.
TEST(QtWindow, ARecordWaitingForItsStoreLeavesTheWindowLiveAndIsSpooled) {
  struct TCase {
    const char* Name;
    bool Server;
  };
  for (const TCase& c : {TCase{"a held SQLite file", false}, TCase{"a silent server", true}}) {
    SCOPED_TRACE(c.Name);
    if (c.Server && !test::HasTestServer()) continue;  // no driver here: scripts/test has one
    TQtRig rig;
    std::string target = rig.Dir.File("line.db");
    sqlite3* other = nullptr;
    int listener = -1;
    if (c.Server) {
      unsigned port = 0;
      listener = test::Listener(port);
      ASSERT_GE(listener, 0);
      target = "odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(port) + ";Database=line;Uid=st";
    } else {
      ASSERT_EQ(sqlite3_open(target.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (x); BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    test::WriteFileBytes(rig.Dir.File("results"), target + "\n");
    rig.Model().SetResultsSetting(rig.Dir.File("results"));
    rig.Model().SetResultsSpool(rig.Dir.File("spool.db"));
    // While the record waits, a timer of the window's own goes on firing.
    int ticksWhileRecording = 0;
    auto* tick = new QTimer;
    tick->setInterval(10);
    QObject::connect(tick, &QTimer::timeout, [&] {
      const std::vector<std::string>& lines = rig.Model().Memo.Lines;
      if (!lines.empty() && lines.back() == "Port disconnected.") ++ticksWhileRecording;
    });
    tick->start();
    AnswerFileDialog(rig.File("fw.fw", Firmware()));
    rig.Widget<QPushButton>(rig.Model().ButtonFlash)->click();
    delete tick;
    if (other) sqlite3_close(other);
    if (listener >= 0) close(listener);
    EXPECT_EQ(rig.Model().LastResult(), orCompleted);
    EXPECT_GT(ticksWhileRecording, 20) << "the window served its messages while the record waited";
    const std::string said = rig.LogLines().back();
    EXPECT_EQ(said.rfind("The records cannot reach ", 0), 0u) << said;
    EXPECT_NE(said.find("they are kept in " + rig.Dir.File("spool.db")), std::string::npos) << said;
    EXPECT_TRUE(rig.Widget<QPushButton>(rig.Model().ButtonFlash)->isEnabled()) << "free for the next run";
  }
}

// The system's trust file: a file signed by a key it lists goes, its signer
// in the log; one signed by another key is refused with its own line after
// the reading lines, nothing reaches the device, and the buttons are free.
TEST(QtWindow, OnlyFilesATrustedKeySignedAreSent) {
  test::TKeys keys;
  const std::string trustFile = keys.Dir.File("trusted-keys");
  test::WriteFileBytes(trustFile, test::ReadFileBytes(keys.Pub()));
  for (const char* key : {"release", "other"}) {
    TQtRig rig;
    rig.Model().SetTrustFile(trustFile);
    // The dialog opens on no earlier choice (the process remembers the last).
    ProcessRememberedFiles().FirmwareFileName.clear();
    const std::string fw = keys.Signed(std::string(key) + ".fw", Firmware(), key);
    AnswerFileDialog(fw);
    rig.Widget<QPushButton>(rig.Model().ButtonFlash)->click();
    const std::vector<std::string> log = rig.LogLines();
    ASSERT_GE(log.size(), 3u) << key;
    const bool trusted = std::string(key) == "release";
    EXPECT_EQ(log[2], trusted ? "Signed by key " + keys.KeyId() + ": release 1.2 for line 4"
                              : "Signature error: the file is signed by key " + keys.KeyId("other") +
                                    ", which is not trusted, nothing was sent.");
    EXPECT_EQ(log.size() == 3, !trusted) << "nothing after a refusal";
    EXPECT_EQ(rig.Line.Device.Restarted(), trusted);
    EXPECT_TRUE(rig.Widget<QPushButton>(rig.Model().ButtonFlash)->isEnabled());
  }
}

// Esc during a transfer, the question left open 5 s, then No: the answer
// that came meanwhile is read, and the log is exactly a run's without the
// question; the device holds the file.
TEST(QtWindow, NoAfterFiveSecondsLeavesTheLogAsWithoutTheQuestion) {
  sim::TDeviceOptions slow;
  slow.ProcessingUs = 20000;
  slow.LineRate = true;
  std::vector<std::string> withQuestion;
  for (const bool ask : {true, false}) {
    TQtRig rig(slow);
    const std::string fw = rig.File("fw.fw", Firmware(264 * 12));
    AnswerFileDialog(fw);
    std::string asked;
    auto* esc = new QTimer;
    esc->setInterval(0);
    QObject::connect(esc, &QTimer::timeout, [&] {
      if (!ask || rig.Model().ProgressBar1.Position < 5 || QApplication::activeModalWidget()) return;
      esc->stop();
      WhenModalShows([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        asked = Utf8(box->text());
        rig.Line.Clock.SleepMs(5000);
        box->button(QMessageBox::No)->click();
      });
      // Esc's handler, as the window's shortcut calls it; the question is the
      // window's own message box.
      rig.Model().KeyEscape();
    });
    esc->start();
    rig.Widget<QPushButton>(rig.Model().ButtonFlash)->click();
    delete esc;
    EXPECT_EQ(rig.Model().LastResult(), orCompleted);
    EXPECT_TRUE(rig.Line.Device.Restarted());
    if (ask) {
      EXPECT_EQ(asked, StopQuestion);
      withQuestion = rig.LogLines();
    } else {
      EXPECT_EQ(withQuestion, rig.LogLines());
    }
  }
}

// The close button during a transfer (a device that takes 20 ms over every
// page): No goes on to the end; Yes stops the run through its closing steps,
// gives the port back and closes the window.
TEST(QtWindow, CloseDuringATransferAsksNoGoesOnYesStopsAndCloses) {
  sim::TDeviceOptions slow;
  slow.ProcessingUs = 20000;
  for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
    TQtRig rig(slow);
    const std::string fw = rig.File("fw.fw", Firmware(264 * 40));
    AnswerFileDialog(fw);
    std::string asked;
    auto* closer = new QTimer;
    closer->setInterval(0);
    QObject::connect(closer, &QTimer::timeout, [&] {
      if (rig.Model().ProgressBar1.Position < 5 || QApplication::activeModalWidget()) return;
      closer->stop();
      AnswerQuestion(answer, &asked);
      rig.Window->close();
    });
    closer->start();
    rig.Widget<QPushButton>(rig.Model().ButtonFlash)->click();
    delete closer;
    EXPECT_EQ(asked, CloseQuestion);
    QApplication::processEvents();  // the close the model asks for comes queued
    const std::vector<std::string> log = rig.LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Port disconnected.");
    EXPECT_FALSE(rig.Model().COMSocket().IsOpen()) << "the port given back";
    if (answer == QMessageBox::No) {
      EXPECT_TRUE(rig.Line.Device.Restarted()) << "the transfer went on to its end";
      EXPECT_TRUE(rig.Window->isVisible());
    } else {
      EXPECT_FALSE(rig.Line.Device.Restarted());
      EXPECT_EQ(log[log.size() - 2], "Stopped by the user.");
      EXPECT_FALSE(rig.Window->isVisible()) << "the window closed once the run had ended";
    }
  }
}

// Esc while the device does not answer the version request: the question,
// Yes, and the run ends within a second (of the line's time) with its stop line.
TEST(QtWindow, EscDuringASilentVersionWaitStopsWithinASecond) {
  sim::TDeviceOptions silent;
  sim::TFault drop;
  drop.Kind = sim::fkDrop;
  drop.Version = true;
  drop.Count = 1000;
  silent.Faults.push_back(drop);
  TQtRig rig(silent);
  const std::string fw = rig.File("fw.fw", Firmware());
  AnswerFileDialog(fw);
  uint32_t answeredAt = 0;
  auto* escape = new QTimer;
  escape->setInterval(0);
  QObject::connect(escape, &QTimer::timeout, [&] {
    if (!rig.Model().Busy() || QApplication::activeModalWidget()) return;
    escape->stop();
    WhenModalShows([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(Utf8(box->text()), StopQuestion);
      answeredAt = rig.Line.Clock.TickMs();
      box->button(QMessageBox::Yes)->click();
    });
    QTest::keyClick(rig.Window->WidgetOf(rig.Model().ButtonFlash), Qt::Key_Escape);
  });
  escape->start();
  rig.Widget<QPushButton>(rig.Model().ButtonFlash)->click();
  delete escape;
  EXPECT_LT(rig.Line.Clock.TickMs() - answeredAt, 1000u);
  const std::vector<std::string> log = rig.LogLines();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "Stopped by the user.");
  EXPECT_EQ(log.back(), "Port disconnected.");
  EXPECT_TRUE(rig.Window->isVisible());
}

// A port across the network whose server accepts and never negotiates: the
// window keeps running its messages through the connect's waits, so Esc
// 0.4 s in asks, and Yes ends the run with the stop's lines within a second.
TEST(QtWindow, EscWhileANetworkPortOpensStopsWithinASecond) {
  test::TServerScript silent;
  silent.Negotiate = false;
  test::TScriptedServer server(silent);
  test::TTempDir dir;
  const std::vector<uint8_t> fw = Firmware();
  test::WriteFileBytes(dir.File("fw.fw"), std::string(fw.begin(), fw.end()));
  ui::TQtWindow window(CreateSystemSerialDevice(), SystemClock(), [](std::vector<std::string>& l) { l.clear(); });
  window.show();
  window.activateWindow();  // as a window the user just clicked into: Esc is its shortcut
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto* port = dynamic_cast<QComboBox*>(window.WidgetOf(window.Model().ComboBoxPort));
  ASSERT_NE(port, nullptr);
  port->lineEdit()->setText(QString::fromStdString(server.Name()));
  AnswerFileDialog(dir.File("fw.fw"));
  QElapsedTimer clock;
  qint64 answeredAt = -1, connectingAt = -1;
  auto* memo = dynamic_cast<QPlainTextEdit*>(window.WidgetOf(window.Model().Memo));
  auto* escape = new QTimer;
  escape->setInterval(5);
  QObject::connect(escape, &QTimer::timeout, [&] {
    // 0.4 s into the opening, with no other window in front.
    if (connectingAt < 0 && memo->toPlainText().contains("Connecting....")) connectingAt = clock.elapsed();
    if (connectingAt < 0 || clock.elapsed() - connectingAt < 400 || QApplication::activeModalWidget()) return;
    escape->stop();
    WhenModalShows([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(Utf8(box->text()), StopQuestion);
      answeredAt = clock.elapsed();
      box->button(QMessageBox::Yes)->click();
    });
    // The file dialog took the activation with it (offscreen gives it back
    // to no window): the user's click back into the window.
    QApplication::setActiveWindow(&window);
    QTest::keyClick(window.WidgetOf(window.Model().ButtonFlash), Qt::Key_Escape);
  });
  clock.start();
  escape->start();
  dynamic_cast<QPushButton*>(window.WidgetOf(window.Model().ButtonFlash))->click();
  delete escape;
  ASSERT_GE(answeredAt, 0) << "no question while the port opened: " << Utf8(memo->toPlainText());
  EXPECT_LT(clock.elapsed() - answeredAt, 1000);
  const std::vector<std::string> log = test::SplitLines(Utf8(memo->toPlainText()));
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"   Stopped before the first page; the device was not restarted.",
                                      "Stopped by the user.", "Port disconnected."}));
}

// A larger window: Upgrade keeps its distance from the right edge, the log
// grows both ways, everything else stays where it was laid out; the minimum
// size holds.
TEST(QtWindow, ResizeKeepsTheAnchors) {
  TQtRig rig;
  const double scale = rig.Window->Scale();
  QWidget* flash = rig.Window->WidgetOf(rig.Model().ButtonFlash);
  QWidget* memo = rig.Window->WidgetOf(rig.Model().Memo);
  QWidget* fonts = rig.Window->WidgetOf(rig.Model().Button1);
  const QRect flashBefore = flash->geometry(), memoBefore = memo->geometry(), fontsBefore = fonts->geometry();
  const QSize before = rig.Window->size();
  rig.Window->resize(before + QSize(qRound(100 * scale), qRound(60 * scale)));
  QApplication::processEvents();
  EXPECT_EQ(flash->geometry(), flashBefore.translated(qRound(100 * scale), 0));
  EXPECT_EQ(memo->geometry().size(), memoBefore.size() + QSize(qRound(100 * scale), qRound(60 * scale)));
  EXPECT_EQ(memo->geometry().topLeft(), memoBefore.topLeft());
  EXPECT_EQ(fonts->geometry(), fontsBefore);
  EXPECT_EQ(rig.Window->minimumSize(), QSize(qRound((TForm1::MinWidth - TForm1::FrameWidth) * scale),
                                             qRound((TForm1::MinHeight - TForm1::FrameHeight) * scale)));
}

// The port list is asked of the system each time it opens: a port that came
// since is there, and the text in the box stays.
TEST(QtWindow, PortListIsRefreshedWhenItOpens) {
  TQtRig rig;
  auto* port = rig.Widget<QComboBox>(rig.Model().ComboBoxPort);
  port->setEditText("/dev/pts/77");
  rig.Ports = {"COM3", "COM7"};
  port->showPopup();
  EXPECT_EQ(port->count(), 2);
  EXPECT_EQ(Utf8(port->itemText(1)), "COM7");
  EXPECT_EQ(Utf8(port->currentText()), "/dev/pts/77");
  EXPECT_EQ(rig.Model().ComboBoxPort.Text, "/dev/pts/77");
  port->hidePopup();
}

// Enter and the keypad's Enter press the focused button, as Space does.
TEST(QtWindow, EnterPressesTheFocusedButton) {
  TQtRig rig;
  for (const auto& [control, key] : {std::pair<const TControl*, Qt::Key>{&rig.Model().ButtonFlash, Qt::Key_Return},
                                     {&rig.Model().Button1, Qt::Key_Enter}}) {
    std::string title;
    WhenModalShows([&title](QWidget* modal) {
      title = Utf8(modal->windowTitle());
      qobject_cast<QDialog*>(modal)->reject();
    });
    QWidget* button = rig.Window->WidgetOf(*control);
    button->setFocus();
    QTest::keyClick(button, key);
    EXPECT_EQ(title, control == &rig.Model().ButtonFlash ? "Open firmware" : "Open font");
  }
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  // No display needed: Qt's offscreen platform, unless the caller chose one.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
