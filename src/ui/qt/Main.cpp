// kelvo-boot-loader: the tool's window on Qt Widgets.
#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "app/Form.h"
#include "args/Args.h"
#include "base/Version.h"
#include "ui/qt/QtWindow.h"

namespace {

const kelvo::args::TOption Version{"--version", nullptr, nullptr, "this program's version"};
const kelvo::args::TOption Help{"--help", "-h", nullptr, "this text"};
const kelvo::args::TCommandTable Program{
    "kelvo-boot-loader", "", "the Kelvo Boot Loader window",
    "The tool's one window: pick the device's serial port and press Upgrade (a .fw firmware file) or Send fonts "
    "(a font sheet, its glyph table saved as fonts.hex beside it). Qt's own options (-platform, -display, ...) are "
    "taken as well.",
    {&Version, &Help}};

}  // namespace

int main(int argc, char** argv) {
  // The two questions a shell asks of every program are answered without a
  // window; anything else is Qt's to take.
  const std::vector<std::string> words(argv, argv + argc);
  // Scans from the first word after the program's name up to any "--", so a word after "--" is
  // never taken as --version or --help; either answer returns before QApplication exists, so no
  // display is needed.
  for (size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    if (words[i] == Version.Long) {
      std::puts("kelvo-boot-loader " KELVO_VERSION);
      return 0;
    }
    // Matches both --help and its short form -h.
    if (words[i] == Help.Long || words[i] == Help.Short) {
      std::fputs(kelvo::args::CommandHelp(Program.Name, Program).c_str(), stdout);
      return 0;
    }
  }
  // QApplication takes the Qt options it knows (-platform, -display and the like) from argc and
  // argv; any other word, --version after "--" included, is left there and ignored.
  QApplication application(argc, argv);
  QApplication::setApplicationName(kelvo::ApplicationTitle);
  QApplication::setDesktopFileName("kelvo-boot-loader");
  kelvo::ui::TQtWindow window;
  window.show();
  return QApplication::exec();
}
