#pragma once
// TForm1: the tool's one window as a model with no toolkit behind it. It
// holds the state of every control and runs the handlers; a front end draws
// that state with native controls and feeds user input back.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Operations.h"
#include "base/SettingsFile.h"
#include "records/RecordStore.h"
#include "serial/COMSocket.h"
#include "serial/PortDiscovery.h"

namespace kelvo {

enum TAnchor : uint8_t { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

enum TControlKind : uint8_t { ckPanel, ckLabel, ckButton, ckComboBox, ckProgressBar, ckMemo };

struct TControl {
  std::string Name;
  TControlKind Kind;
  int Left, Top, Width, Height;  // client pixels at 96 dpi, at the laid-out size
  uint8_t Anchors;
  std::string Text;
  std::string Hint;  // UTF-8
  int TabOrder = -1;  // -1: not a tab stop
  bool Enabled = true;
  // As laid out, for the resize rule.
  int DesignLeft = 0, DesignTop = 0, DesignWidth = 0, DesignHeight = 0;
};

struct TComboBox : TControl {
  std::vector<std::string> Items;
  int ItemIndex = -1;
  bool ListOnly = false;  // a choice from the list only
  int DropDownCount = 16;
};

struct TProgressBar : TControl {
  int Min = 0, Max = 100, Position = 0;
};

struct TMemo : TControl {
  std::vector<std::string> Lines;
  bool ReadOnly = true;
  bool VerticalScrollBar = true;
};

// What the open-file dialog is given.
struct TOpenDialogParams {
  std::string Title;
  std::string Filter;      // "Firmware files *.fw|*.fw|All files|*.*"
  std::string DefaultExt;  // ".fw"
  std::string InitialDir;  // folder of the remembered file, or empty
  std::string FileName;    // the remembered file, or empty
};

// What a front end provides: the services only a window has, and word of
// what changed in the model, so that it redraws that.
class TFormServices {
 public:
  virtual ~TFormServices() = default;
  // Lets pending window messages run, then returns.
  virtual void ProcessMessages() = 0;
  // The platform's open-file dialog; nothing when cancelled.
  virtual std::optional<std::string> OpenFileDialog(const TOpenDialogParams& params) = 0;
  // A question with Yes and No, No the default; true for Yes.
  virtual bool Confirm(const std::string& /*question*/) { return false; }
  // Closes the window (and so ends the program), as the close button would.
  virtual void CloseWindow() {}
  // The model changed: a line was logged, the progress bar or the busy
  // state moved, the port list was read again.
  virtual void Logged(const std::string&) {}
  virtual void ProgressChanged(int /*max*/, int /*position*/) {}
  virtual void BusyChanged(bool /*busy*/) {}
  virtual void PortListChanged() {}
};

// The two file names remembered for the life of the process.
struct TRememberedFiles {
  std::string FirmwareFileName;
  std::string FontFileName;
};
TRememberedFiles& ProcessRememberedFiles();

struct TRect {
  int Left, Top, Right, Bottom;
};

// Where a window of the given bounds opens: where it stands when it lies
// wholly inside the work area, otherwise moved just enough to lie inside
// (its top-left corner kept on screen when it is larger than the area).
TRect FitIntoWorkArea(const TRect& window, const TRect& workArea);

using TPortLister = std::function<void(std::vector<std::string>& list)>;

constexpr const char* ApplicationTitle = "Kelvo Boot Loader";
// The speed box's list, in its order (shell completion offers the same).
const std::vector<std::string>& SpeedChoices();

constexpr const char* WindowCaption = "Pellix bootloader v1.34.1";
constexpr const char* CloseQuestion = "A transfer is under way. Stop it and close the window?";
constexpr const char* StopQuestion = "Stop the transfer?";

// A front end draws what the model holds and forwards what the user did to
// its handlers; the rules (what a typed name means, when a question is asked,
// which speed is chosen) are the model's alone. The controls' state is read
// through constant references: only the handlers change it.
class TForm1 : private TSendHost {
 public:
  // The platform's serial port, clock and port list by default.
  explicit TForm1(TFormServices& services, TRememberedFiles& files = ProcessRememberedFiles(),
                  std::unique_ptr<TSerialDevice> serial = CreateSystemSerialDevice(), TClock& clock = SystemClock(),
                  TPortLister ports = EnumerateSystemSerialPorts);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Handlers.
  void FormCreate();
  // The port box's list is about to open: the ports are read again.
  void ComboBoxPortDropDown();
  // The port box's text changed: typed, or an entry chosen from its list.
  void PortTextChanged(const std::string& text);
  void PortChosen(int index);
  // The speed box's entry index was chosen.
  void SpeedChosen(int index);
  void ButtonFlashClick();
  void Button1Click();
  void FormDestroy();
  // The close button: true when the window may close now. While an operation
  // runs the user is asked first, once; Yes stops it, and the window closes
  // once the operation has ended through its closing steps.
  bool CloseRequested();
  // Esc: while an operation runs, asks whether to stop it.
  void KeyEscape();
  // The results of the last operation, for front ends that report them.
  TOperationResult LastResult() const { return FLastResult; }
  // The system-wide trust file, read at every button press (the system's by
  // default): when it is there, only files signed by a key it lists are sent.
  void SetTrustFile(std::string path) { FTrustFile = std::move(path); }
  // The system-wide setting that names where each run is recorded (the
  // system's by default): when it names a store, every run that got as far
  // as a file is recorded there too, with this computer's name.
  void SetResultsSetting(std::string path) { FResultsSetting = std::move(path); }
  // Where records a database does not take wait to be sent ("" for this
  // user's own spool, as the command keeps it).
  void SetResultsSpool(std::string path) { FResultsSpool = std::move(path); }

  // Outer window size; the client area follows, the controls with their
  // anchors. Sizes below the minimum are raised to it.
  void SetBounds(int left, int top, int width, int height);
  void SetClientSize(int clientWidth, int clientHeight);
  // Where the window opens on a screen whose work area is given, its frame
  // (outer less client) as the platform draws it: at the laid-out place when
  // the whole frame fits there, otherwise moved just enough. Sets the outer
  // bounds and returns them.
  TRect PlaceWindow(int frameWidth, int frameHeight, const TRect& workArea);
  bool Busy() const { return !FPanel.Enabled; }

  // Appends one line to the message log.
  void Log(const std::string& line) override;
  // Asks the operation under way to stop; it ends through its closing steps.
  void RequestStop() { FStop.Request(); }

  // Every control, in the order they are declared.
  std::vector<const TControl*> Controls() const;
  const TCOMSocket& COMSocket() const { return FCOMSocket; }

  static constexpr int MinWidth = 380, MinHeight = 320;
  static constexpr int FrameWidth = 16, FrameHeight = 39;  // outer less client, sizeable border and caption
  const std::string FontName = "MS Sans Serif";
  const int FontHeight = 11;
  const bool PanelDoubleBuffered = true;

 private:
  std::string FCaption;
  int FLeft = 1419, FTop = 302, FWidth = 380, FHeight = 441;
  int FClientWidth = 364, FClientHeight = 402;
  TControl FLabelPort;
  TComboBox FComboBoxPort;
  TControl FButtonFlash;
  TMemo FMemo;
  TControl FLabel1;
  TControl FPanel;
  TControl FLabelBaudrate;
  TComboBox FComboBoxSpeed;
  TProgressBar FProgressBar1;
  TControl FButton1;

 public:
  const std::string& Caption = FCaption;
  const int &Left = FLeft, &Top = FTop, &Width = FWidth, &Height = FHeight;
  const int &ClientWidth = FClientWidth, &ClientHeight = FClientHeight;
  const TControl& LabelPort = FLabelPort;
  const TComboBox& ComboBoxPort = FComboBoxPort;
  const TControl& ButtonFlash = FButtonFlash;
  const TMemo& Memo = FMemo;
  const TControl& Label1 = FLabel1;
  const TControl& Panel = FPanel;
  const TControl& LabelBaudrate = FLabelBaudrate;
  const TComboBox& ComboBoxSpeed = FComboBoxSpeed;
  const TProgressBar& ProgressBar1 = FProgressBar1;
  const TControl& Button1 = FButton1;

 private:
  // TSendHost
  TCOMSocket& Port() override { return FCOMSocket; }
  std::string PortName() const override { return FComboBoxPort.Text; }
  uint32_t Speed() const override;
  void ProcessMessages() override { Services.ProcessMessages(); }
  const TStopRequest* StopRequest() override { return &FStop; }
  void TransferStarted(TTargetMemory target, uint32_t pageSize, uint32_t pageCount) override;
  void PageStarting(uint32_t index) override;
  void PortRefused(const std::string& why) override;

  // A button's operation: busy throughout, the file chosen (nothing more when
  // the choice is cancelled), prepared with its lines in the log, and sent.
  template <class TPrepare>
  void Run(const char* operation, std::string& fileName, TOpenDialogParams dialog, TPrepare prepare,
           TRunOutcome (*send)(TSendHost&, const TPreparedFile&));
  void SetBusy(bool busy);
  void Progress(int max, int position);
  // After an operation: the close the user asked for while it ran.
  void CloseIfAsked();
  // The run's record, where the system's setting names a store; a store
  // that cannot take it is one line of the log, nothing more.
  void RecordRun(const char* operation, const std::string& file, const TPreparedFile& prepared,
                 const TRunOutcome& outcome, const std::string& started, double seconds);
  // record written into target off the window's thread, its messages
  // served meanwhile; what the store says goes to the log.
  void WriteRecord(const std::string& target, const TRecord& record);
  // How the window reaches a store: briefly, its stop seen, its notices given to say.
  TStoreOptions RecordOptions(const std::string& target, const std::function<void(const std::string&)>& say);
  // The store the system's setting names: a whole path or odbc:...; "" for
  // none, and for a setting that names none (said in one line).
  std::string ResultsTarget();

  TFormServices& Services;
  TRememberedFiles& Files;
  TPortLister ListPorts;
  TCOMSocket FCOMSocket;
  TStopRequest FStop;
  bool FCloseWhenDone = false;
  TOperationResult FLastResult = orCompleted;
  std::string FTrustFile = SystemTrustFile();
  std::string FResultsSetting = SystemSettingsFile("results");
  std::string FResultsSpool;
};

}  // namespace kelvo
