// kelvo-boot-loader: the tool's window on Qt Widgets.
#include <QApplication>

#include "app/Form.h"
#include "ui/qt/QtWindow.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(kelvo::ApplicationTitle);
  QApplication::setDesktopFileName("kelvo-boot-loader");
  kelvo::ui::TQtWindow window;
  window.show();
  return QApplication::exec();
}
