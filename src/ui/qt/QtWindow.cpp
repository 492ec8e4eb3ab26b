#include "ui/qt/QtWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <algorithm>
#include <cmath>

namespace kelvo::ui {

namespace {

QString Q(const std::string& text) { return QString::fromUtf8(text.c_str(), static_cast<int>(text.size())); }

// "Firmware files *.fw|*.fw|All files|*.*" as Qt writes a filter:
// "Firmware files *.fw (*.fw);;All files (*.*)".
QString DialogFilter(const std::string& filter) {
  const QStringList parts = Q(filter).split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) out << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
  return out.join(";;");
}

}  // namespace

void TDropDownBox::showPopup() {
  if (BeforePopup) BeforePopup();
  QComboBox::showPopup();
}

TQtWindow::TQtWindow(std::unique_ptr<TSerialDevice> serial, TClock& clock, TPortLister ports)
    : Form(*this, ProcessRememberedFiles(), std::move(serial), clock, std::move(ports)) {
  // The model's pixels are those of a 96-dpi screen.
  ScaleFactor = logicalDpiX() / 96.0;
  setWindowTitle(Q(Form.Caption));
  setWindowIcon(QIcon::fromTheme("kelvo-boot-loader"));
  // The platform's UI font, at the height of the model's (11 pixels at 96 dpi).
  QFont font = QApplication::font();
  font.setPixelSize(Px(Form.FontHeight));
  setFont(font);
  CreateControls();
  setMinimumSize(Px(TForm1::MinWidth - TForm1::FrameWidth), Px(TForm1::MinHeight - TForm1::FrameHeight));
  resize(Px(Form.ClientWidth), Px(Form.ClientHeight));
  Place();
  Form.FormCreate();
  Layout();
  Flash->setFocus();  // Enter presses "Upgrade" at once, as its tab order 0 says
}

TQtWindow::~TQtWindow() {
  if (BusyCursor) QApplication::restoreOverrideCursor();
}

// The laid-out position where the whole window, frame and all, fits on its
// screen. Before it is shown no window manager has framed it, so the model's
// frame stands in for the one it will get.
void TQtWindow::Place() {
  const QScreen* screen = QApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QRect frame = frameGeometry(), client = geometry();
  const bool framed = frame.width() > client.width() || frame.height() > client.height();
  const int frameWidth = framed ? Model(frame.width() - client.width()) : TForm1::FrameWidth;
  const int frameHeight = framed ? Model(frame.height() - client.height()) : TForm1::FrameHeight;
  const TRect placed = Form.PlaceWindow(
      frameWidth, frameHeight, {Model(area.left()), Model(area.top()), Model(area.right() + 1), Model(area.bottom() + 1)});
  move(Px(placed.Left), Px(placed.Top));
}

int TQtWindow::Model(int screenPixels) const { return static_cast<int>(std::lround(screenPixels / ScaleFactor)); }

int TQtWindow::Px(int modelPixels) const { return static_cast<int>(std::lround(modelPixels * ScaleFactor)); }

QWidget* TQtWindow::WidgetOf(const TControl& control) const {
  const auto found = Widgets.find(&control);
  return found == Widgets.end() ? nullptr : found->second;
}

void TQtWindow::CreateControls() {
  // The panel holds every control: disabling it makes the whole window busy.
  Panel = new QWidget(this);
  Widgets[&Form.Panel] = Panel;
  auto label = [&](const TControl& c) {
    auto* l = new QLabel(Q(c.Text), Panel);
    Widgets[&c] = l;
    return l;
  };
  LabelPort = label(Form.LabelPort);
  LabelBaudrate = label(Form.LabelBaudrate);
  Label1 = label(Form.Label1);

  CreateBoxes();

  Flash = new QPushButton(Q(Form.ButtonFlash.Text), Panel);
  Fonts = new QPushButton(Q(Form.Button1.Text), Panel);
  QObject::connect(Flash, &QPushButton::clicked, [this] { Press(Flash, &TForm1::ButtonFlashClick); });
  QObject::connect(Fonts, &QPushButton::clicked, [this] { Press(Fonts, &TForm1::Button1Click); });
  // Enter and the keypad's Enter press the focused button, as Space does.
  Flash->installEventFilter(this);
  Fonts->installEventFilter(this);
  Widgets[&Form.ButtonFlash] = Flash;
  Widgets[&Form.Button1] = Fonts;

  CreateLogAndProgress();
  for (QLabel* l : {LabelPort, LabelBaudrate, Label1}) l->setFocusPolicy(Qt::NoFocus);
  const std::vector<QWidget*> order = TabOrder(*this);
  for (size_t i = 0; i + 1 < order.size(); ++i) QWidget::setTabOrder(order[i], order[i + 1]);

  // Esc anywhere in the window: while an operation runs, the question whether to stop it.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  QObject::connect(escape, &QShortcut::activated, [this] { Form.KeyEscape(); });
}

// The port box (any text, its list read anew as it opens) and the speed box
// (a choice from its list).
void TQtWindow::CreateBoxes() {
  Port = new TDropDownBox(Panel);
  Port->setEditable(true);
  Port->setInsertPolicy(QComboBox::NoInsert);
  Port->setMaxVisibleItems(Form.ComboBoxPort.DropDownCount);
  Port->setToolTip(Q(Form.ComboBoxPort.Hint));
  Port->BeforePopup = [this] { Form.ComboBoxPortDropDown(); };
  QObject::connect(Port, &QComboBox::editTextChanged,
                   [this](const QString& text) { Form.PortTextChanged(text.toStdString()); });
  QObject::connect(Port, QOverload<int>::of(&QComboBox::activated), [this](int index) { Form.PortChosen(index); });
  Widgets[&Form.ComboBoxPort] = Port;

  Speed = new QComboBox(Panel);
  Speed->setMaxVisibleItems(Form.ComboBoxSpeed.DropDownCount);
  for (const std::string& item : Form.ComboBoxSpeed.Items) Speed->addItem(Q(item));
  Speed->setCurrentIndex(Form.ComboBoxSpeed.ItemIndex);
  Speed->setToolTip(Q(Form.ComboBoxSpeed.Hint));
  QObject::connect(Speed, QOverload<int>::of(&QComboBox::currentIndexChanged),
                   [this](int index) { Form.SpeedChosen(index); });
  Widgets[&Form.ComboBoxSpeed] = Speed;
}

void TQtWindow::CreateLogAndProgress() {
  Memo = new QPlainTextEdit(Panel);
  Memo->setReadOnly(true);
  Memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo->setTabChangesFocus(true);  // Tab leaves the log
  Widgets[&Form.Memo] = Memo;

  Progress = new QProgressBar(Panel);
  Progress->setTextVisible(false);
  Progress->setRange(Form.ProgressBar1.Min, Form.ProgressBar1.Max);
  Progress->setValue(Form.ProgressBar1.Position);
  Progress->setFocusPolicy(Qt::NoFocus);
  Widgets[&Form.ProgressBar1] = Progress;
}

std::vector<QWidget*> TabOrder(TQtWindow& window) {
  std::vector<std::pair<int, QWidget*>> stops;
  for (const TControl* c : window.Model().Controls())
    if (c->TabOrder >= 0 && c->Kind != ckPanel && c->Kind != ckProgressBar && c->Kind != ckLabel)
      stops.emplace_back(c->TabOrder, window.WidgetOf(*c));
  std::sort(stops.begin(), stops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<QWidget*> order;
  for (const auto& stop : stops) order.push_back(stop.second);
  return order;
}

void TQtWindow::Press(QPushButton* button, void (TForm1::*handler)()) {
  (Form.*handler)();
  button->setFocus();  // back where the user left it
}

void TQtWindow::PortListChanged() {
  // Refilling the list keeps the text the user chose or typed.
  const QString text = Q(Form.ComboBoxPort.Text);
  const QSignalBlocker quiet(Port);
  Port->clear();
  for (const std::string& item : Form.ComboBoxPort.Items) Port->addItem(Q(item));
  Port->setCurrentIndex(Form.ComboBoxPort.ItemIndex);
  Port->setEditText(text);
}

void TQtWindow::Layout() {
  for (const auto& [control, widget] : Widgets) {
    int width = Px(control->Width);
    // A label is as wide as its text, as the model's labels size themselves:
    // this font is not the one the layout was drawn with.
    if (control->Kind == ckLabel) width = std::max(width, widget->sizeHint().width());
    widget->setGeometry(Px(control->Left), Px(control->Top), width, Px(control->Height));
  }
}

void TQtWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Form.SetClientSize(static_cast<int>(std::lround(width() / ScaleFactor)),
                     static_cast<int>(std::lround(height() / ScaleFactor)));
  Layout();
}

void TQtWindow::closeEvent(QCloseEvent* event) {
  // While a transfer runs the user is asked; Yes stops it, and the window
  // closes once the run has ended through its closing steps.
  if (Form.CloseRequested()) {
    Form.FormDestroy();
    event->accept();
  } else {
    event->ignore();
  }
}

bool TQtWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
      button->click();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TQtWindow::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

std::optional<std::string> TQtWindow::OpenFileDialog(const TOpenDialogParams& params) {
  QFileDialog dialog(this, Q(params.Title), Q(params.InitialDir), DialogFilter(params.Filter));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setDefaultSuffix(Q(params.DefaultExt.rfind('.', 0) == 0 ? params.DefaultExt.substr(1) : params.DefaultExt));
  if (!params.FileName.empty()) dialog.selectFile(Q(params.FileName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first().toStdString();
}

bool TQtWindow::Confirm(const std::string& question) {
  return QMessageBox::question(this, ApplicationTitle, Q(question), QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void TQtWindow::CloseWindow() { QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection); }

void TQtWindow::Logged(const std::string& line) {
  // Appended at the end, the newest line in view.
  Memo->appendPlainText(Q(line));
  Memo->verticalScrollBar()->setValue(Memo->verticalScrollBar()->maximum());
}

void TQtWindow::ProgressChanged(int max, int position) {
  Progress->setRange(0, max);
  Progress->setValue(position);
}

// Busy: the panel and every control on it disabled, and the busy cursor;
// both back on every path, since the model calls this at the end of every run.
void TQtWindow::BusyChanged(bool busy) {
  Panel->setEnabled(!busy);
  if (busy && !BusyCursor) QApplication::setOverrideCursor(Qt::BusyCursor);
  if (!busy && BusyCursor) QApplication::restoreOverrideCursor();
  BusyCursor = busy;
}

}  // namespace kelvo::ui
