#pragma once
// kelvo-boot-loader: the TForm1 model drawn with Qt Widgets, as thin as the
// Win32 window: every control at the model's place (scaled to the screen's
// DPI), its texts and hints, and the model's handlers fed by the widgets.
#include <QComboBox>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "app/Form.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace kelvo::ui {

// A combo box that tells before its list opens, so that the list is filled anew.
class TDropDownBox : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> BeforePopup;
  void showPopup() override;
};

class TQtWindow : public QWidget, public TFormServices {
 public:
  // The system's serial ports and clock by default; tests give a device in software.
  explicit TQtWindow(std::unique_ptr<TSerialDevice> serial = CreateSystemSerialDevice(), TClock& clock = SystemClock(),
                     TPortLister ports = EnumerateSystemSerialPorts);
  ~TQtWindow() override;

  TForm1& Model() { return Form; }
  // The widget that draws a control of the model.
  QWidget* WidgetOf(const TControl& control) const;
  // Pixels of this screen a pixel of the model's 96-dpi layout takes.
  double Scale() const { return ScaleFactor; }

  // TFormServices
  void ProcessMessages() override;
  std::optional<std::string> OpenFileDialog(const TOpenDialogParams& params) override;
  bool Confirm(const std::string& question) override;
  void CloseWindow() override;
  void Logged(const std::string& line) override;
  void ProgressChanged(int max, int position) override;
  void BusyChanged(bool busy) override;
  void PortListChanged() override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void CreateBoxes();
  void CreateLogAndProgress();
  void Layout();
  void Place();
  void Press(QPushButton* button, void (TForm1::*handler)());
  int Px(int modelPixels) const;
  int Model(int screenPixels) const;

  TForm1 Form;
  double ScaleFactor = 1.0;
  QWidget* Panel = nullptr;
  QLabel *LabelPort = nullptr, *LabelBaudrate = nullptr, *Label1 = nullptr;
  TDropDownBox* Port = nullptr;
  QComboBox* Speed = nullptr;
  QPushButton *Flash = nullptr, *Fonts = nullptr;
  QPlainTextEdit* Memo = nullptr;
  QProgressBar* Progress = nullptr;
  std::map<const TControl*, QWidget*> Widgets;
  bool BusyCursor = false;
};

// Every widget of the window in the model's tab order.
std::vector<QWidget*> TabOrder(TQtWindow& window);

}  // namespace kelvo::ui
