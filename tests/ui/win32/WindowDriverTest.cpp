// Drives KelvoBootLoader.exe as a technician would, through window messages:
// started by window-test, which provides Xvfb, the simulator on COM7, the
// registry's port list and the answers of the file dialog.
#include <windows.h>
#include <psapi.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <algorithm>
#include <vector>

#include "firmware/FirmwareWriter.h"
#include "fonts/FontSheetWriter.h"

namespace kelvo {
namespace {

struct TFound {
  HWND Window = nullptr;
  HWND Panel = nullptr;
  std::vector<HWND> Children;
};

HWND Child(HWND parent, int id) { return GetDlgItem(parent, id); }
constexpr int IdPort = 101, IdFlash = 102, IdMemo = 103, IdSpeed = 104, IdProgress = 105, IdFonts = 106;

// The control's text, asked of its own process (GetWindowText would give
// another process's stored caption, not an edit control's contents).
std::string Text(HWND h) {
  const auto length = static_cast<size_t>(SendMessageA(h, WM_GETTEXTLENGTH, 0, 0));
  std::string text(length + 1, '\0');
  const auto got = static_cast<size_t>(SendMessageA(h, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data())));
  text.resize(got);
  return text;
}

// A combo box item, asked in UTF-16 (Wine marshals only that across processes) and narrowed.
std::string Item(HWND combo, LRESULT index) {
  wchar_t wide[128] = {};
  SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(wide));
  std::string text;
  for (const wchar_t* c = wide; *c; ++c) text.push_back(static_cast<char>(*c));
  return text;
}

std::vector<std::string> MemoLines(HWND memo) {
  std::vector<std::string> lines;
  std::string text = Text(memo);
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

RECT ClientRectOf(HWND control, HWND parent) {
  RECT r;
  GetWindowRect(control, &r);
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

void Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Answers the window's open-file dialog as a person would: waits for it by
// its title, types the path into its file-name field and presses Open.
bool AnswerOpenDialog(const char* title, const std::string& path) {
  HWND dialog = nullptr;
  for (int i = 0; i < 200 && !dialog; ++i) {
    dialog = FindWindowA("#32770", title);
    if (!dialog) Sleep(50);
  }
  if (!dialog) return false;
  // The file-name field: the Explorer-style dialog's combo box (cmb13, with an
  // edit inside), or the old-style edit (edt1).
  HWND field = GetDlgItem(dialog, 1148);
  if (field) {
    if (HWND edit = FindWindowExA(field, nullptr, "Edit", nullptr)) field = edit;
  } else {
    field = GetDlgItem(dialog, 1152);
  }
  if (!field) return false;
  SendMessageA(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  for (int i = 0; i < 100 && IsWindow(dialog); ++i) Sleep(50);
  return !IsWindow(dialog);
}

// Waits for the open-file dialog of the given title and cancels it.
bool CancelOpenDialog(const char* title) {
  HWND dialog = nullptr;
  for (int i = 0; i < 100 && !dialog; ++i) {
    dialog = FindWindowA("#32770", title);
    if (!dialog) Sleep(50);
  }
  if (!dialog) return false;
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  for (int i = 0; i < 100 && IsWindow(dialog); ++i) Sleep(50);
  return !IsWindow(dialog);
}

// Waits for the panel to be enabled again after an operation.
bool WaitIdle(HWND panel, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (IsWindowEnabled(panel)) return true;
    Sleep(50);
  }
  return false;
}

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 0; i < 200 && !Main; ++i) {
      Main = FindWindowA("KelvoBootLoaderWindow", nullptr);
      if (!Main) Sleep(100);
    }
    if (Main) Panel = FindWindowExA(Main, nullptr, "KelvoBootLoaderPanel", nullptr);
  }
  void SetUp() override {
    if (!std::getenv("KELVO_TEST_OUT")) GTEST_SKIP() << "run by window-test";
    ASSERT_NE(Main, nullptr) << "the window did not appear";
    ASSERT_NE(Panel, nullptr);
  }
  static std::string Out(const char* name) { return std::string(std::getenv("KELVO_TEST_OUT")) + "\\" + name; }
  // An upgrade on port, Esc escMs after the file was chosen, and Yes: the
  // question must come, and the run end within a second of the answer. The
  // run's log lines.
  static std::vector<std::string> UpgradeStoppedByEsc(const char* port, DWORD escMs);
  static HWND Main, Panel;
};
HWND Window::Main = nullptr;
HWND Window::Panel = nullptr;

HWND WaitQuestion();
void Answer(HWND box, int button);
std::vector<std::string> LastRunLines(HWND memo);

std::vector<std::string> Window::UpgradeStoppedByEsc(const char* port, DWORD escMs) {
  SendMessageA(Child(Panel, IdPort), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(port));
  PostMessageA(Child(Panel, IdFlash), BM_CLICK, 0, 0);
  if (!AnswerOpenDialog("Open firmware", Out("fw.fw"))) {
    ADD_FAILURE() << "no file dialog";
    return {};
  }
  Sleep(escMs);
  PostMessageA(Main, WM_KEYDOWN, VK_ESCAPE, 0);
  HWND box = WaitQuestion();
  if (!box) {
    ADD_FAILURE() << "no question on Esc";
    return {};
  }
  const DWORD asked = GetTickCount();
  Answer(box, IDYES);
  EXPECT_TRUE(WaitIdle(Panel, 5));
  EXPECT_LT(GetTickCount() - asked, 1000u);
  EXPECT_TRUE(IsWindow(Main));
  return LastRunLines(Child(Panel, IdMemo));
}

TEST_F(Window, StartsWithItsControlsTheSpeedsAndThePortsSorted) {
  EXPECT_EQ(Text(Main), "Pellix bootloader v1.34.1");
  RECT client;
  GetClientRect(Main, &client);
  EXPECT_EQ(client.right, 364);
  EXPECT_EQ(client.bottom, 402);
  struct TRow {
    int Id;
    const char* Text;
    int Left, Top, Width, Height;
  };
  for (const TRow& row : {TRow{IdFlash, "Upgrade", 144, 0, 90, 25}, TRow{IdFonts, "Send fonts", 264, 0, 89, 25},
                          TRow{IdProgress, "", 8, 64, 361, 17}, TRow{IdMemo, "", 8, 104, 354, 289},
                          TRow{201, "Port:", 8, 4, 22, 13}, TRow{202, "Speed: 115200", 152, 36, 73, 13},
                          TRow{203, "Messages:", 8, 88, 51, 13}}) {
    HWND h = Child(Panel, row.Id);
    ASSERT_NE(h, nullptr) << row.Text;
    EXPECT_EQ(Text(h), row.Text);
    const RECT r = ClientRectOf(h, Panel);
    EXPECT_EQ(r.left, row.Left) << row.Text;
    EXPECT_EQ(r.top, row.Top) << row.Text;
    EXPECT_EQ(r.right - r.left, row.Width) << row.Text;
    EXPECT_EQ(r.bottom - r.top, row.Height) << row.Text;
  }
  HWND speed = Child(Panel, IdSpeed);
  ASSERT_EQ(SendMessageA(speed, CB_GETCOUNT, 0, 0), 12);
  EXPECT_EQ(SendMessageA(speed, CB_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(Item(speed, 2), "9600");
  EXPECT_TRUE(GetWindowLongA(speed, GWL_STYLE) & CBS_DROPDOWNLIST) << "no value can be typed";
  HWND port = Child(Panel, IdPort);
  std::vector<std::string> ports;
  for (LRESULT i = 0; i < SendMessageA(port, CB_GETCOUNT, 0, 0); ++i) ports.push_back(Item(port, i));
  EXPECT_EQ(ports, (std::vector<std::string>{"COM1", "COM2", "COM7", "COM10"}));
  EXPECT_EQ(SendMessageA(port, CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(Text(port), "COM1");
}

// The control that has the keyboard in the window's thread.
int FocusedId(HWND main) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info) || !info.hwndFocus) return 0;
  // The edit field inside the port box counts as the port box.
  HWND control = info.hwndFocus;
  char cls[32] = {};
  GetClassNameA(GetParent(control), cls, sizeof cls);
  if (lstrcmpiA(cls, "ComboBox") == 0) control = GetParent(control);
  return GetDlgCtrlID(control);
}

// Waits until the focus is on control id.
bool WaitFocus(HWND main, int id) {
  for (int i = 0; i < 40 && FocusedId(main) != id; ++i) Sleep(50);
  return FocusedId(main) == id;
}

TEST_F(Window, KeyboardStartsOnUpgradeAndTabLeavesTheLog) {
  EXPECT_TRUE(WaitFocus(Main, IdFlash)) << "focus at start: " << FocusedId(Main);
  // Tab as a person presses it: into the log, and out of it again.
  PostMessageA(Child(Panel, IdFlash), WM_KEYDOWN, VK_TAB, 0);
  EXPECT_TRUE(WaitFocus(Main, IdMemo)) << FocusedId(Main);
  PostMessageA(Child(Panel, IdMemo), WM_KEYDOWN, VK_TAB, 0);
  EXPECT_TRUE(WaitFocus(Main, IdPort)) << "Tab leaves the log: " << FocusedId(Main);
  EXPECT_FALSE(GetWindowLongA(Child(Panel, IdProgress), GWL_STYLE) & WS_TABSTOP) << "the progress bar takes no focus";
}

// Enter, and the keypad's Enter (an extended key), press the button that has
// the focus, as Space does: its open-file dialog comes.
TEST_F(Window, EnterPressesTheFocusedButton) {
  const struct {
    int Id;
    const char* Title;
    LPARAM KeyData;
  } keys[] = {{IdFlash, "Open firmware", 1}, {IdFonts, "Open font", 1 | (1 << 24)}};
  for (const auto& key : keys) {
    PostMessageA(Child(Panel, key.Id), WM_KEYDOWN, VK_RETURN, key.KeyData);
    EXPECT_TRUE(CancelOpenDialog(key.Title)) << "no \"" << key.Title << "\" dialog on Enter";
    ASSERT_TRUE(WaitIdle(Panel, 5));
  }
}

// The texts of the window's hints as its tooltip holds them, through the wide
// calls (the buffer lives in the window's process).
std::vector<std::wstring> HintTexts(HWND main) {
  DWORD pid = 0;
  GetWindowThreadProcessId(main, &pid);
  HWND tip = nullptr;
  for (HWND w = FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr); w && !tip;
       w = FindWindowExW(nullptr, w, TOOLTIPS_CLASSW, nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid && SendMessageW(w, TTM_GETTOOLCOUNT, 0, 0) > 0) tip = w;
  }
  std::vector<std::wstring> texts;
  if (!tip) return texts;
  const HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  auto* remote = static_cast<BYTE*>(VirtualAllocEx(process, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
  const LRESULT count = SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.lpszText = reinterpret_cast<LPWSTR>(remote + 1024);
    WriteProcessMemory(process, remote, &tool, sizeof tool, nullptr);
    const wchar_t none[1] = {0};
    WriteProcessMemory(process, remote + 1024, none, sizeof none, nullptr);
    SendMessageW(tip, TTM_ENUMTOOLSW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remote));
    wchar_t text[128] = {};
    ReadProcessMemory(process, remote + 1024, text, sizeof text - sizeof(wchar_t), nullptr);
    texts.emplace_back(text);
  }
  VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  CloseHandle(process);
  return texts;
}

TEST_F(Window, HintsShowTheirPolishLettersInEveryCodePage) {
  const std::vector<std::wstring> hints = HintTexts(Main);
  EXPECT_NE(std::find(hints.begin(), hints.end(), L"Szybko\u015B\u0107 transmisji"), hints.end())
      << "the speed box's hint, as the tooltip reports it";
  EXPECT_NE(std::find(hints.begin(), hints.end(), L"Port komunikacyjny"), hints.end());
}

// The icon resource holds every size Windows shows it at, so that the
// caption and the taskbar need no scaling.
TEST_F(Window, IconHasEverySizeFrom16To256) {
  DWORD pid = 0;
  GetWindowThreadProcessId(Main, &pid);
  const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  ASSERT_NE(process, nullptr);
  char exe[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameExA(process, nullptr, exe, MAX_PATH), 0u);
  CloseHandle(process);
  const HMODULE module = LoadLibraryExA(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << exe;
  const HRSRC found = FindResourceA(module, "MAINICON", MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
  ASSERT_NE(found, nullptr);
  const auto* group = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
  // GRPICONDIR: reserved, type, count (16 bits each), then 14-byte entries
  // that begin with the width and height (0 for 256).
  const WORD count = *reinterpret_cast<const WORD*>(group + 4);
  std::vector<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    const BYTE width = group[6 + i * 14];
    sizes.push_back(width == 0 ? 256 : width);
  }
  FreeLibrary(module);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 256}));
}

TEST_F(Window, TabKeyWalksTheControlsInTheirTabOrder) {
  // What IsDialogMessage follows for Tab: Upgrade, the log, the port box, the
  // speed box, Send fonts, and round again (the progress bar only shows).
  const int order[] = {IdFlash, IdMemo, IdPort, IdSpeed, IdFonts, IdFlash};
  HWND h = Child(Panel, order[0]);
  for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i) {
    h = GetNextDlgTabItem(Main, h, FALSE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetDlgCtrlID(h), order[i]) << "tab stop " << i;
  }
  EXPECT_EQ(GetDlgCtrlID(GetNextDlgTabItem(Main, Child(Panel, IdFlash), TRUE)), IdFonts) << "shift-tab goes back";
}

TEST_F(Window, ResizeMovesTheUpgradeButtonAndGrowsTheLogOnly) {
  RECT outer, client;
  GetWindowRect(Main, &outer);
  GetClientRect(Main, &client);
  ASSERT_EQ(client.right, 364);
  const int width = outer.right - outer.left, height = outer.bottom - outer.top;
  SetWindowPos(Main, nullptr, 0, 0, width + 100, height + 80, SWP_NOMOVE | SWP_NOZORDER);
  Sleep(200);
  RECT r = ClientRectOf(Child(Panel, IdFlash), Panel);
  EXPECT_EQ(r.left, 244);
  r = ClientRectOf(Child(Panel, IdMemo), Panel);
  EXPECT_EQ(r.right - r.left, 454);
  EXPECT_EQ(r.bottom - r.top, 369);
  r = ClientRectOf(Child(Panel, IdFonts), Panel);
  EXPECT_EQ(r.left, 264);
  SetWindowPos(Main, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER);
  Sleep(200);
  GetWindowRect(Main, &outer);
  EXPECT_GE(outer.right - outer.left, 380);
  EXPECT_GE(outer.bottom - outer.top, 320);
  SetWindowPos(Main, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
  Sleep(200);
}

TEST_F(Window, UpgradeAndFontsThroughTheButtonsWhileTheOtherButtonIsRefused) {
  std::vector<uint8_t> flash(264 * 5 + 3), eeprom(40);
  for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<uint8_t>(0x80 + i);
  Save(Out("fw.fw"), WriteFirmwareFile({3, 264, 32, 264}, flash, eeprom, {}));
  Save(Out("flash.bin"), flash);
  Save(Out("eeprom.bin"), eeprom);
  Save(Out("font.bmp"), TFontSheet(170, 0).Bytes());
  Save(Out("big.fw"), WriteFirmwareFile({3, 264, 32, 264}, std::vector<uint8_t>(264 * 300, 0x5A), {}, {}));

  HWND port = Child(Panel, IdPort);
  SendMessageA(port, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("COM7"));
  PostMessageA(Child(Panel, IdFlash), BM_CLICK, 0, 0);
  bool sawBusy = false;
  for (int i = 0; i < 100 && !sawBusy; ++i) {
    sawBusy = !IsWindowEnabled(Panel);
    if (!sawBusy) Sleep(10);
  }
  EXPECT_TRUE(sawBusy);
  // While busy every control is drawn disabled, not only the panel.
  for (int id : {IdFlash, IdFonts, IdPort, IdSpeed, IdMemo})
    EXPECT_FALSE(IsWindowEnabled(Child(Panel, id))) << "control " << id << " while busy";
  // A click on the other button while busy starts nothing.
  PostMessageA(Child(Panel, IdFonts), BM_CLICK, 0, 0);
  ASSERT_TRUE(AnswerOpenDialog("Open firmware", Out("fw.fw"))) << "the open-file dialog, answered by hand";
  ASSERT_TRUE(WaitIdle(Panel, 60));
  Sleep(300);
  std::vector<std::string> lines = MemoLines(Child(Panel, IdMemo));
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[8], "Port: COM7");
  EXPECT_EQ(lines[29], "Port disconnected.");
  HWND progress = Child(Panel, IdProgress);
  EXPECT_EQ(SendMessageA(progress, PBM_GETRANGE, FALSE, 0), 0) << "an empty flash_rbf section: 0 pages";
  for (int id : {IdFlash, IdFonts, IdPort, IdSpeed, IdMemo}) EXPECT_TRUE(IsWindowEnabled(Child(Panel, id))) << id;
  EXPECT_TRUE(WaitFocus(Main, IdFlash)) << "the focus back on Upgrade: " << FocusedId(Main);

  PostMessageA(Child(Panel, IdFonts), BM_CLICK, 0, 0);
  ASSERT_TRUE(AnswerOpenDialog("Open font", Out("font.bmp")));
  ASSERT_TRUE(WaitIdle(Panel, 60));
  Sleep(300);
  lines = MemoLines(Child(Panel, IdMemo));
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[35], "Baudrate: 9600");
  EXPECT_EQ(lines[39], "Fonts sending is completed successfully.");
  EXPECT_EQ(SendMessageA(progress, PBM_GETRANGE, FALSE, 0), 62);
  EXPECT_EQ(SendMessageA(progress, PBM_GETPOS, 0, 0), 61) << "n - 1 of n";
  EXPECT_TRUE(WaitFocus(Main, IdFonts)) << "the focus back on Send fonts: " << FocusedId(Main);
}

// The window's Yes/No question, once it shows; nothing after a few seconds.
HWND WaitQuestion() {
  for (int i = 0; i < 100; ++i) {
    if (HWND box = FindWindowA("#32770", "Kelvo Boot Loader")) return box;
    Sleep(50);
  }
  return nullptr;
}

// Presses a button of a question (IDYES, IDNO) as a person would.
void Answer(HWND box, int button) {
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
}

void SelectPort(HWND panel, const char* port) {
  SendMessageA(Child(panel, IdPort), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(port));
}

// This run's lines of the log: from its last "Reading file..." on (the log
// keeps the earlier runs').
std::vector<std::string> LastRunLines(HWND memo) {
  std::vector<std::string> lines = MemoLines(memo);
  const auto start = std::find(lines.rbegin(), lines.rend(), "Reading file...");
  if (start != lines.rend()) lines.erase(lines.begin(), start.base() - 1);
  return lines;
}

// Esc during a transfer, the question left open 5 s, then No: the answer that
// came meanwhile is read and the log is exactly a run's without the question.
// (The question is modal: the transfer's loop stands still while it is open.)
TEST_F(Window, AQuestionAnsweredNoAfterFiveSecondsLeavesTheLogAsWithoutIt) {
  SelectPort(Panel, "COM7");
  std::vector<std::string> runs[2];
  for (const bool ask : {false, true}) {
    PostMessageA(Child(Panel, IdFlash), BM_CLICK, 0, 0);
    ASSERT_TRUE(AnswerOpenDialog("Open firmware", Out("big.fw")));
    if (ask) {
      Sleep(300);  // in the middle of the flash section's 300 pages
      PostMessageA(Main, WM_KEYDOWN, VK_ESCAPE, 0);
      HWND box = WaitQuestion();
      ASSERT_NE(box, nullptr) << "no question on Esc";
      Sleep(5000);
      Answer(box, IDNO);
    }
    ASSERT_TRUE(WaitIdle(Panel, 60));
    Sleep(300);
    runs[ask] = LastRunLines(Child(Panel, IdMemo));
  }
  ASSERT_FALSE(runs[0].empty());
  EXPECT_EQ(runs[0].back(), "Port disconnected.");
  EXPECT_EQ(runs[1], runs[0]);
  // The device holds the upgrade's file again, as window-test checks at the end.
  PostMessageA(Child(Panel, IdFlash), BM_CLICK, 0, 0);
  ASSERT_TRUE(AnswerOpenDialog("Open firmware", Out("fw.fw")));
  ASSERT_TRUE(WaitIdle(Panel, 60));
}

// Under the system's trust file (window-test writes it into the prefix's
// ProgramData, with the key that signed signed.fw; other.fw is signed by
// another key): the signed file goes, its signer logged after the reading
// lines; the other is refused with a line of its own, nothing more, and the
// panel is free again.
TEST_F(Window, UnderTheTrustFileOnlySignedFilesGo) {
  const char* keyId = std::getenv("KELVO_TEST_KEY_ID");
  if (!keyId) GTEST_SKIP() << "run by window-test once the trust file is there";
  // minisign writes the key id without its leading zeros; the window always
  // shows all sixteen digits.
  std::string shownId(keyId);
  if (shownId.size() < 16) shownId.insert(0, 16 - shownId.size(), '0');
  SendMessageA(Child(Panel, IdPort), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("COM7"));
  for (const char* name : {"signed.fw", "other.fw"}) {
    const bool trusted = std::string(name) == "signed.fw";
    PostMessageA(Child(Panel, IdFlash), BM_CLICK, 0, 0);
    ASSERT_TRUE(AnswerOpenDialog("Open firmware", Out(name))) << name;
    ASSERT_TRUE(WaitIdle(Panel, 60)) << name;
    Sleep(300);
    const std::vector<std::string> lines = LastRunLines(Child(Panel, IdMemo));
    ASSERT_GE(lines.size(), 3u) << name;
    if (trusted) {
      EXPECT_EQ(lines[2], "Signed by key " + shownId + ": release for the window");
      EXPECT_EQ(lines.back(), "Port disconnected.");
    } else {
      EXPECT_EQ(lines[2].rfind("Signature error: the file is signed by key ", 0), 0u) << lines[2];
      EXPECT_EQ(lines.size(), 3u) << "nothing after the refusal";
    }
    EXPECT_TRUE(IsWindowEnabled(Child(Panel, IdFlash))) << name;
  }
}

// A port across the network typed into the port box (the list has local
// ports only): the upgrade goes over RFC 2217 to ser2net, which window-test
// starts in front of a simulator of its own.
TEST_F(Window, UpgradeOverANetworkPortTypedIntoThePortBox) {
  const char* port = std::getenv("KELVO_TEST_NETWORK_PORT");
  if (!port) GTEST_SKIP() << "run by window-test once ser2net is there";
  SendMessageA(Child(Panel, IdPort), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(port));
  PostMessageA(Child(Panel, IdFlash), BM_CLICK, 0, 0);
  ASSERT_TRUE(AnswerOpenDialog("Open firmware", Out("fw.fw")));
  ASSERT_TRUE(WaitIdle(Panel, 60));
  Sleep(300);
  const std::vector<std::string> lines = LastRunLines(Child(Panel, IdMemo));
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("Port: ") + port), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Upgrade completed."), lines.end());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Port disconnected.");
}

// A network port whose server accepts and never negotiates (window-test
// starts one): the window goes on running its messages through the opening's
// waits, so Esc 0.4 s in asks, and Yes ends the run with the stop's lines
// within a second.
TEST_F(Window, EscWhileANetworkPortOpensStopsWithinASecond) {
  const char* port = std::getenv("KELVO_TEST_SILENT_PORT");
  if (!port) GTEST_SKIP() << "run by window-test once the silent server is there";
  const std::vector<std::string> lines = UpgradeStoppedByEsc(port, 400);  // in the 2-second negotiation wait
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"   Stopped before the first page; the device was not restarted.",
                                      "Stopped by the user.", "Port disconnected."}));
}

// The system's records setting names a store that keeps the record waiting
// (window-test writes it into the prefix's ProgramData: a server that
// accepts and never answers, then a SQLite file another Windows program
// holds): after the run the record waits for it within its bound, the
// window answers its messages all the while, and the record goes to the
// spool, said.
TEST_F(Window, ARecordWaitingForItsStoreLeavesTheWindowLive) {
  if (!std::getenv("KELVO_TEST_WAITING_RECORDS")) GTEST_SKIP() << "run by window-test once the setting is there";
  SelectPort(Panel, "COM7");
  PostMessageA(Child(Panel, IdFlash), BM_CLICK, 0, 0);
  ASSERT_TRUE(AnswerOpenDialog("Open firmware", Out("fw.fw")));
  HWND memo = Child(Panel, IdMemo);
  // The run's end, then the record's wait: each look at the window must be
  // answered within a fifth of a second.
  int answered = 0, unanswered = 0;
  bool recording = false;
  for (int i = 0; i < 600 && !IsWindowEnabled(Panel); ++i) {
    const std::vector<std::string> lines = MemoLines(memo);
    recording = recording || (!lines.empty() && lines.back() == "Port disconnected.");
    if (recording) {
      DWORD_PTR result = 0;
      if (SendMessageTimeoutA(Main, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 200, &result)) ++answered;
      else ++unanswered;
    }
    Sleep(50);
  }
  ASSERT_TRUE(WaitIdle(Panel, 10));
  EXPECT_GT(answered, 10) << "looks answered while the record waited";
  EXPECT_EQ(unanswered, 0);
  Sleep(300);
  const std::vector<std::string> lines = LastRunLines(memo);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("The records cannot reach ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("they are kept in "), std::string::npos) << lines.back();
}

// "Send fonts" to a port that cannot be opened says so, as "Upgrade" does.
TEST_F(Window, SendFontsToAMissingPortSaysSo) {
  SelectPort(Panel, "COM5");
  PostMessageA(Child(Panel, IdFonts), BM_CLICK, 0, 0);
  ASSERT_TRUE(AnswerOpenDialog("Open font", Out("font.bmp")));
  ASSERT_TRUE(WaitIdle(Panel, 10));
  const std::vector<std::string> lines = MemoLines(Child(Panel, IdMemo));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 4], "Connecting....");
  EXPECT_EQ(lines[lines.size() - 3], "Error opening port.");
  EXPECT_EQ(lines[lines.size() - 2].rfind("   Cannot open COM5: ", 0), 0u) << "the system's reason: " << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "Port disconnected.");
}

// Esc while the device does not answer (COM8's simulator drops every
// version request): the question, Yes, and the run ends within a second
// with its stop line and closing step; the window stays.
TEST_F(Window, EscDuringASilentWaitStopsTheTransfer) {
  const std::vector<std::string> lines = UpgradeStoppedByEsc("COM8", 700);  // in the 3-second version wait
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Stopped by the user.");
  EXPECT_EQ(lines.back(), "Port disconnected.");
  EXPECT_TRUE(IsWindow(Main));
}

// Closing during a transfer (COM9: a device at the line's own rate, and a
// file that takes it seconds): No changes nothing and the transfer completes;
// Yes stops it and the window closes within 2 s, the process with it. A file
// in the output folder tells the test script when the question is on screen,
// for its screenshot.
TEST_F(Window, CloseDuringATransferAsksAndYesStopsAndCloses) {
  SelectPort(Panel, "COM9");
  for (int answer : {IDNO, IDYES}) {
    PostMessageA(Child(Panel, IdFlash), BM_CLICK, 0, 0);
    ASSERT_TRUE(AnswerOpenDialog("Open firmware", Out("big.fw")));
    Sleep(1500);  // well into the flash section
    PostMessageA(Main, WM_CLOSE, 0, 0);
    HWND box = WaitQuestion();
    ASSERT_NE(box, nullptr) << "no question on close";
    if (answer == IDYES) {
      Save(Out("question-shown"), {1});
      Sleep(1500);  // the screenshot
    }
    const DWORD asked = GetTickCount();
    Answer(box, answer);
    if (answer == IDNO) {
      ASSERT_TRUE(WaitIdle(Panel, 60));
      const std::vector<std::string> lines = MemoLines(Child(Panel, IdMemo));
      EXPECT_EQ(lines[lines.size() - 2], "Upgrade completed.") << "No: the transfer went on";
      EXPECT_TRUE(IsWindow(Main));
      continue;
    }
    for (int i = 0; i < 40 && IsWindow(Main); ++i) Sleep(50);
    EXPECT_FALSE(IsWindow(Main)) << "the window closes once the stopped run has ended";
    EXPECT_LT(GetTickCount() - asked, 2000u);
  }
}

}  // namespace
}  // namespace kelvo

// "window_driver --ports COM1,COM10,...": fills the serial device map (a
// volatile key, as Windows keeps it) before the application starts.
// Otherwise: the tests above.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--ports") {
    const char* path = "Hardware\\DeviceMap\\SerialComm";
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return 1;
    std::string list = argv[2];
    int index = 0;
    for (size_t start = 0; start <= list.size();) {
      const size_t comma = list.find(',', start);
      const std::string port = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const std::string name = "\\Device\\Serial" + std::to_string(index++);
      RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                     static_cast<DWORD>(port.size() + 1));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    RegCloseKey(key);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
