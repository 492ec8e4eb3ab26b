#include "app/Form.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/FileAccess.h"
#include "base/HostName.h"
#include "base/SettingsFile.h"
#include "base/Text.h"
#include "base/Version.h"
#include "records/RecordStore.h"
#include "fonts/FontSheet.h"

namespace kelvo {

namespace {

// How long the window waits for a records store that another program holds.
constexpr uint32_t RecordWaitMs = 2000;

TControl Make(const char* name, TControlKind kind, int left, int top, int width, int height, uint8_t anchors,
              const char* text, int tabOrder = -1) {
  TControl c;
  c.Name = name;
  c.Kind = kind;
  c.Left = c.DesignLeft = left;
  c.Top = c.DesignTop = top;
  c.Width = c.DesignWidth = width;
  c.Height = c.DesignHeight = height;
  c.Anchors = anchors;
  c.Text = text;
  c.TabOrder = tabOrder;
  return c;
}

template <typename T>
T MakeAs(const TControl& base) {
  T c;
  static_cast<TControl&>(c) = base;
  return c;
}

constexpr int DesignClientWidth = 364, DesignClientHeight = 402;
constexpr uint8_t akLeftTop = akLeft | akTop;

}  // namespace

TRect FitIntoWorkArea(const TRect& window, const TRect& area) {
  const int width = window.Right - window.Left, height = window.Bottom - window.Top;
  int left = window.Left, top = window.Top;
  if (left + width > area.Right) left = area.Right - width;
  if (top + height > area.Bottom) top = area.Bottom - height;
  if (left < area.Left) left = area.Left;
  if (top < area.Top) top = area.Top;
  return {left, top, left + width, top + height};
}

TRememberedFiles& ProcessRememberedFiles() {
  static TRememberedFiles files;
  return files;
}

const std::vector<std::string>& SpeedChoices() {
  static const std::vector<std::string> speeds = {"2400",  "4800",   "9600",   "19200",  "28800",  "38400",
                                                  "57600", "115200", "230400", "250000", "500000", "1000000"};
  return speeds;
}

TForm1::TForm1(TFormServices& services, TRememberedFiles& files, std::unique_ptr<TSerialDevice> serial,
               TClock& clock, TPortLister ports)
    : FLabelPort(Make("LabelPort", ckLabel, 8, 4, 22, 13, akLeftTop, "Port:")),
      FComboBoxPort(MakeAs<TComboBox>(Make("ComboBoxPort", ckComboBox, 8, 20, 113, 21, akLeftTop, "", 2))),
      FButtonFlash(Make("ButtonFlash", ckButton, 144, 0, 90, 25, akTop | akRight, "Upgrade", 0)),
      FMemo(MakeAs<TMemo>(Make("Memo", ckMemo, 8, 104, 354, 289, akLeft | akTop | akRight | akBottom, "", 1))),
      FLabel1(Make("Label1", ckLabel, 8, 88, 51, 13, akLeftTop, "Messages:")),
      FPanel(Make("Panel", ckPanel, 0, 0, 364, 402, akLeft | akTop | akRight | akBottom, "", 0)),
      FLabelBaudrate(Make("LabelBaudrate", ckLabel, 152, 36, 73, 13, akLeftTop, "Speed: 115200")),
      FComboBoxSpeed(MakeAs<TComboBox>(Make("ComboBoxSpeed", ckComboBox, 264, 28, 89, 21, akLeftTop, "9600", 3))),
      FProgressBar1(MakeAs<TProgressBar>(Make("ProgressBar1", ckProgressBar, 8, 64, 361, 17, akLeftTop, "", 4))),
      FButton1(Make("Button1", ckButton, 264, 0, 89, 25, akLeftTop, "Send fonts", 5)),
      Services(services),
      Files(files),
      ListPorts(std::move(ports)),
      FCOMSocket(std::move(serial), clock) {
  FComboBoxPort.Hint = "Port komunikacyjny";
  // Hints are UTF-8 on every platform; a front end shows them through its
  // wide (Unicode) calls, so that every code page shows the Polish letters.
  FComboBoxSpeed.Hint = "Szybko\xC5\x9B\xC4\x87 transmisji";
  FComboBoxSpeed.ListOnly = true;
  FComboBoxSpeed.Items = SpeedChoices();
  // The port object starts closed and the panel paints double-buffered; then
  // the speed box selects "9600", looked up by its text.
  for (size_t i = 0; i < FComboBoxSpeed.Items.size(); ++i)
    if (FComboBoxSpeed.Items[i] == "9600") SpeedChosen(static_cast<int>(i));
  FCaption = WindowCaption;
}

TForm1::~TForm1() {
  // The port is closed before any control goes.
  FCOMSocket.Close();
}

std::vector<const TControl*> TForm1::Controls() const {
  return {&FLabelPort, &FComboBoxPort, &FButtonFlash, &FMemo,         &FLabel1,
          &FPanel,     &FLabelBaudrate, &FComboBoxSpeed, &FProgressBar1, &FButton1};
}

void TForm1::FormCreate() {
  ListPorts(FComboBoxPort.Items);
  if (!FComboBoxPort.Items.empty()) {
    FComboBoxPort.ItemIndex = 0;
    FComboBoxPort.Text = FComboBoxPort.Items[0];
  } else {
    FComboBoxPort.ItemIndex = -1;
  }
  Services.PortListChanged();
}

void TForm1::ComboBoxPortDropDown() {
  if (Busy()) return;
  // Refilling the list keeps the text the user chose or typed.
  ListPorts(FComboBoxPort.Items);
  FComboBoxPort.ItemIndex = -1;
  Services.PortListChanged();
}

void TForm1::PortTextChanged(const std::string& text) {
  FComboBoxPort.Text = text;
}

void TForm1::PortChosen(int index) {
  if (index < 0 || static_cast<size_t>(index) >= FComboBoxPort.Items.size()) return;
  FComboBoxPort.ItemIndex = index;
  FComboBoxPort.Text = FComboBoxPort.Items[static_cast<size_t>(index)];
}

void TForm1::SpeedChosen(int index) {
  // A choice from the list only: anything else leaves the box as it was.
  if (index < 0 || static_cast<size_t>(index) >= FComboBoxSpeed.Items.size()) return;
  FComboBoxSpeed.ItemIndex = index;
  FComboBoxSpeed.Text = FComboBoxSpeed.Items[static_cast<size_t>(index)];
}

uint32_t TForm1::Speed() const {
  uint64_t speed = 0;
  return ParseNumber(FComboBoxSpeed.Text, speed) && speed <= UINT32_MAX ? static_cast<uint32_t>(speed)
                                                                         : FontDefaultSpeed;
}

namespace {
// Busy from the first step to the last, whatever path the run takes.
class TBusyScope {
 public:
  explicit TBusyScope(std::function<void(bool)> setBusy) : SetBusy(std::move(setBusy)) { SetBusy(true); }
  ~TBusyScope() { SetBusy(false); }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  std::function<void(bool)> SetBusy;
};
}  // namespace

template <class TPrepare>
void TForm1::Run(const char* operation, std::string& fileName, TOpenDialogParams dialog, TPrepare prepare,
                 TRunOutcome (*send)(TSendHost&, const TPreparedFile&)) {
  if (Busy()) return;
  FStop.Reset();
  {
    const TBusyScope busy([this](bool on) { SetBusy(on); });
    dialog.InitialDir = FolderOf(fileName);
    dialog.FileName = fileName;
    const std::optional<std::string> chosen = Services.OpenFileDialog(dialog);
    if (!chosen) {
      FLastResult = orCancelled;
    } else {
      fileName = *chosen;
      TTrustPolicy trust;
      trust.AddTrustFile(FTrustFile);
      const std::string started = UtcNowText();
      const auto began = std::chrono::steady_clock::now();
      const TPreparedFile prepared = prepare(*chosen, [this](const std::string& line) { Log(line); }, &trust);
      const TRunOutcome outcome = send(*this, prepared);
      FLastResult = outcome.Result;
      RecordRun(operation, *chosen, prepared, outcome, started,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
  }
  CloseIfAsked();
}

std::string TForm1::ResultsTarget() {
  std::string reason;
  const std::vector<std::string> lines = SettingLines(FResultsSetting, reason);
  const std::string said = "The records setting " + FResultsSetting + " holds no store: ";
  if (lines.empty()) {
    if (!reason.empty()) Log(said + reason + ".");
    return std::string();
  }
  const std::string& target = lines[0];
  // Only a store named whole: a relative name would land wherever the
  // window happens to be (the home folder, the last file's folder).
  if (StoreKindOf(target) != skOdbc && !std::filesystem::path(target).is_absolute()) {
    Log(said + "'" + (target.size() > 60 ? target.substr(0, 60) + "..." : target) +
        "' is neither a whole path nor odbc:...; the run is not recorded.");
    return std::string();
  }
  if (lines.size() > 1)
    Log("The records setting " + FResultsSetting + " has " + std::to_string(lines.size()) +
        " lines; only the first names the store.");
  return target;
}

void TForm1::RecordRun(const char* operation, const std::string& file, const TPreparedFile& prepared,
                       const TRunOutcome& outcome, const std::string& started, double seconds) {
  const std::string target = ResultsTarget();
  if (target.empty()) return;
  TRecord record = RunRecord(operation, file, prepared, outcome);
  record.Started = started;
  record.Port = PortName();
  record.DurationMs = static_cast<int64_t>(seconds * 1000);
  record.Station = HostName();
  record.Tool = std::string("kelvo-boot-loader ") + KELVO_VERSION;
  WriteRecord(target, record);
}

TStoreOptions TForm1::RecordOptions(const std::string& target, const std::function<void(const std::string&)>& say) {
  TStoreOptions options;
  options.LockWaitMs = RecordWaitMs;
  options.CallBoundMs = RecordWaitMs;
  options.Stop = &FStop;
  options.Spool = FResultsSpool;
  if (const char* password = std::getenv("KELVO_RESULTS_PASSWORD"); password && StoreKindOf(target) == skOdbc)
    options.Password = password;
  // The store's notices as log lines.
  options.Notice = [say](const std::string& line) {
    say(static_cast<char>(std::toupper(static_cast<unsigned char>(line[0]))) + line.substr(1) + ".");
  };
  return options;
}

void TForm1::WriteRecord(const std::string& target, const TRecord& record) {
  // A store another program holds is waited for briefly, and a server that
  // does not answer within its bound: the run has ended either way. A
  // database that cannot take the record has it kept in the spool, said in
  // one line. The store is worked on a thread of its own while the window's
  // messages are served (Esc and the close button stop the wait).
  struct TWork {
    std::mutex Lock;
    std::vector<std::string> Lines;
    bool Done = false;
  };
  const auto work = std::make_shared<TWork>();
  const auto say = [work](const std::string& line) {
    const std::lock_guard<std::mutex> lock(work->Lock);
    work->Lines.push_back(line);
  };
  const TStoreOptions options = RecordOptions(target, say);
  const auto write = [work, say, options, target, record]() noexcept {
    try {
      std::string reason;
      const std::unique_ptr<TRecordStore> store = OpenRecordStore(target, options, reason);
      const std::string shown = ShownTarget(target);
      if (!store) say("The record was not written: " + shown + ": " + reason + ".");
      else if (!store->Write(record)) say("The record was not written: " + shown + ": " + store->Failure() + ".");
    } catch (const std::exception& e) {
      say(std::string("The record was not written: ") + e.what() + ".");
    }
    const std::lock_guard<std::mutex> lock(work->Lock);
    work->Done = true;
  };
  const auto said = [this, work] {
    std::vector<std::string> lines;
    {
      const std::lock_guard<std::mutex> lock(work->Lock);
      lines.swap(work->Lines);
    }
    for (const std::string& line : lines) Log(line);
  };
  std::thread writer;
  try {
    writer = std::thread(write);
  } catch (const std::system_error&) {
    write();  // no thread to be had: written here
  }
  for (;;) {
    said();
    {
      const std::lock_guard<std::mutex> lock(work->Lock);
      if (work->Done) break;
    }
    Services.ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (writer.joinable()) writer.join();
  said();
}

void TForm1::ButtonFlashClick() {
  Run("upgrade", Files.FirmwareFileName, {"Open firmware", "Firmware files *.fw|*.fw|All files|*.*", ".fw", "", ""},
      PrepareUpgrade, SendUpgrade);
}

void TForm1::Button1Click() {
  // The glyph table is saved beside the sheet it was made from.
  Run(
      "fonts", Files.FontFileName, {"Open font", "Font files *.bmp|*.bmp|All files|*.*", ".bmp", "", ""},
      [](const std::string& sheet, const TLogLine& log, const TTrustPolicy* trust) {
        return PrepareFontUpload(sheet, BesideFile(sheet, FontTableFileName), log, trust);
      },
      SendFontUpload);
}

bool TForm1::CloseRequested() {
  if (!Busy()) return true;
  if (!FCloseWhenDone && Services.Confirm(CloseQuestion)) {
    FCloseWhenDone = true;
    FStop.Request();
  }
  return false;
}

void TForm1::KeyEscape() {
  if (Busy() && !FStop.Requested() && Services.Confirm(StopQuestion)) FStop.Request();
}

void TForm1::CloseIfAsked() {
  if (!FCloseWhenDone) return;
  FCloseWhenDone = false;
  Services.CloseWindow();
}

void TForm1::FormDestroy() {}

TRect TForm1::PlaceWindow(int frameWidth, int frameHeight, const TRect& workArea) {
  FWidth = FClientWidth + frameWidth;
  FHeight = FClientHeight + frameHeight;
  const TRect fitted = FitIntoWorkArea({FLeft, FTop, FLeft + FWidth, FTop + FHeight}, workArea);
  FLeft = fitted.Left;
  FTop = fitted.Top;
  return fitted;
}

void TForm1::SetBounds(int left, int top, int width, int height) {
  FLeft = left;
  FTop = top;
  FWidth = width < MinWidth ? MinWidth : width;
  FHeight = height < MinHeight ? MinHeight : height;
  SetClientSize(FWidth - FrameWidth, FHeight - FrameHeight);
}

void TForm1::SetClientSize(int clientWidth, int clientHeight) {
  const int minClientWidth = MinWidth - FrameWidth, minClientHeight = MinHeight - FrameHeight;
  FClientWidth = clientWidth < minClientWidth ? minClientWidth : clientWidth;
  FClientHeight = clientHeight < minClientHeight ? minClientHeight : clientHeight;
  FWidth = FClientWidth + FrameWidth;
  FHeight = FClientHeight + FrameHeight;
  const int dx = FClientWidth - DesignClientWidth, dy = FClientHeight - DesignClientHeight;
  for (TControl* c : {&FLabelPort, static_cast<TControl*>(&FComboBoxPort), &FButtonFlash, static_cast<TControl*>(&FMemo),
                      &FLabel1, &FPanel, &FLabelBaudrate, static_cast<TControl*>(&FComboBoxSpeed),
                      static_cast<TControl*>(&FProgressBar1), &FButton1}) {
    // An edge anchored to both sides stretches; one anchored right or bottom only moves.
    const bool left = c->Anchors & akLeft, right = c->Anchors & akRight;
    const bool top = c->Anchors & akTop, bottom = c->Anchors & akBottom;
    c->Left = c->DesignLeft + (right && !left ? dx : 0);
    c->Width = c->DesignWidth + (right && left ? dx : 0);
    c->Top = c->DesignTop + (bottom && !top ? dy : 0);
    c->Height = c->DesignHeight + (bottom && top ? dy : 0);
  }
}

void TForm1::Log(const std::string& line) {
  FMemo.Lines.push_back(line);
  Services.Logged(line);
}

// The bar follows the engine's one progress stream: its range the pages of
// the transfer under way, its position the page being sent.
void TForm1::TransferStarted(TTargetMemory, uint32_t, uint32_t pageCount) {
  Progress(static_cast<int>(pageCount), FProgressBar1.Position);
}

// The system's reason under the log's own line: the first failure a new user meets.
void TForm1::PortRefused(const std::string& why) {
  std::string line = "   " + why + (why.empty() || why.back() != '.' ? "." : "");
  // A sentence of our own starts with a capital; one that starts with the
  // port's name as the user typed it keeps the name as typed.
  const std::string port = PortName();
  if (port.empty() || why.rfind(port, 0) != 0)
    line[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[3])));
  Log(line);
}

void TForm1::PageStarting(uint32_t index) { Progress(FProgressBar1.Max, static_cast<int>(index)); }

void TForm1::Progress(int max, int position) {
  FProgressBar1.Max = max;
  FProgressBar1.Position = position;
  Services.ProgressChanged(max, position);
}

void TForm1::SetBusy(bool busy) {
  FPanel.Enabled = !busy;
  Services.BusyChanged(busy);
}

}  // namespace kelvo
