// bench_qt_window [--runs N]: kelvo-boot-loader's window against kelvo-sim
// at the line's own rate, under an X server (xvfb-run -a bench_qt_window):
//   - the longest gap between two processed events of the window during a
//     transfer, and during a version wait that no reply ends;
//   - the time of an upgrade through the window beside kelvo upgrade's, the
//     same file into a fresh simulator each, alternating, and the ratio of
//     their medians;
//   - start-up of kelvo-boot-loader to its drawn window, median of 5.
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Simulator.h"
#include "firmware/FirmwareWriter.h"
#include "ui/qt/QtWindow.h"

namespace {

using TClockNow = std::chrono::steady_clock;
double Seconds(TClockNow::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Answers the next file dialog with path, through its name field.
void AnswerFileDialog(const std::string& path, TClockNow::time_point* answeredAt) {
  auto* timer = new QTimer;
  timer->setInterval(2);
  QObject::connect(timer, &QTimer::timeout, [=] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    timer->stop();
    timer->deleteLater();
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    name->setText(QString::fromStdString(path));
    *answeredAt = TClockNow::now();
    QTest::keyClick(name, Qt::Key_Return);
  });
  timer->start();
}

struct TWindowRun {
  double Seconds = 0;
  double LongestGapMs = 0;
  std::string GapAfter;  // the log's last line when the longest gap ended
  bool Ok = false;
};

// One upgrade through the window's Upgrade button, into the simulator on port;
// a 1 ms timer measures how long the window goes without processing events.
TWindowRun ThroughTheWindow(const std::string& port, const std::string& file) {
  kelvo::ui::TQtWindow window;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) std::fputs("bench_qt_window: the window was not shown\n", stderr);
  auto* box = dynamic_cast<QComboBox*>(window.WidgetOf(window.Model().ComboBoxPort));
  box->setEditText(QString::fromStdString(port));
  TClockNow::time_point answered{}, last{};
  double longest = 0;
  std::string gapAfter;
  QTimer ticker;
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const auto now = TClockNow::now();
    const double gap = Seconds(now - last) * 1000;
    if (window.Model().Busy() && !QApplication::activeModalWidget() && last != TClockNow::time_point{} &&
        gap > longest) {
      longest = gap;
      const std::vector<std::string>& lines = window.Model().Memo.Lines;
      gapAfter = lines.empty() ? "(no line yet)" : lines.back();
    }
    last = now;
  });
  ticker.start();
  AnswerFileDialog(file, &answered);
  dynamic_cast<QPushButton*>(window.WidgetOf(window.Model().ButtonFlash))->click();
  TWindowRun run;
  run.Seconds = Seconds(TClockNow::now() - answered);
  run.LongestGapMs = longest;
  run.GapAfter = gapAfter;
  run.Ok = window.Model().LastResult() == kelvo::orCompleted;
  return run;
}

double ThroughTheCommand(const std::string& kelvo, const std::string& port, const std::string& file) {
  const auto start = TClockNow::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl(kelvo.c_str(), kelvo.c_str(), "upgrade", "-q", "-p", port.c_str(), file.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Seconds(TClockNow::now() - start) : -1;
}

// kelvo-boot-loader as a process, until the X server shows its window.
double StartUp(const std::string& app) {
  const auto start = TClockNow::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl(app.c_str(), app.c_str(), nullptr);
    _exit(127);
  }
  double seconds = -1;
  for (int i = 0; i < 2000 && seconds < 0; ++i) {
    if (std::system("xdotool search --onlyvisible --name '^Pellix bootloader' >/dev/null 2>&1") == 0)
      seconds = Seconds(TClockNow::now() - start);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  if (!std::getenv("DISPLAY")) {
    std::fputs("bench_qt_window: needs an X server; try: xvfb-run -a bench_qt_window\n", stderr);
    return 2;
  }
  QApplication application(argc, argv);
  const std::string sim = KELVO_SIM_PATH, kelvo = KELVO_PATH, app = KELVO_WINDOW_PATH;
  const std::string file = "/tmp/bench_qt_window.fw";
  {
    std::vector<uint8_t> flash(64 * 1024);
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> fw = kelvo::WriteFirmwareFile({3, 264, 32, 264}, flash, {}, {});
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(fw.data()), fw.size());
  }
  std::vector<double> window, command, gaps;
  for (int r = 0; r < runs; ++r) {
    {
      TSimulatorProcess device(sim, {"--line-rate", "--exit-on-restart"});
      const TWindowRun run = ThroughTheWindow(device.Port, file);
      std::printf("window : %s %.3f s, longest gap between events %.1f ms (after \"%s\")\n", run.Ok ? "ok" : "FAILED",
                  run.Seconds, run.LongestGapMs, run.GapAfter.c_str());
      window.push_back(run.Seconds);
      gaps.push_back(run.LongestGapMs);
    }
    {
      TSimulatorProcess device(sim, {"--line-rate", "--exit-on-restart"});
      const double seconds = ThroughTheCommand(kelvo, device.Port, file);
      std::printf("command: %s %.3f s\n", seconds > 0 ? "ok" : "FAILED", seconds);
      command.push_back(seconds);
    }
  }
  {
    TSimulatorProcess silent(sim, {"--fault", "drop:version,count=1000"});
    const TWindowRun run = ThroughTheWindow(silent.Port, file);
    std::printf("silent version wait: %.3f s, longest gap between events %.1f ms (after \"%s\")\n", run.Seconds,
                run.LongestGapMs, run.GapAfter.c_str());
    gaps.push_back(run.LongestGapMs);
  }
  std::vector<double> starts;
  for (int i = 0; i < 5; ++i) starts.push_back(StartUp(app));
  std::printf(
      "upgrade of 64 KiB at 115200, median of %d: window %.3f s, kelvo upgrade %.3f s; "
      "window speed / command speed %.3f\n",
      runs, Median(window), Median(command), Median(command) / Median(window));
  std::printf("longest gap between processed events: %.1f ms\n", *std::max_element(gaps.begin(), gaps.end()));
  std::printf("start-up to a drawn window, median of 5: %.0f ms\n", Median(starts) * 1000);
  return 0;
}
