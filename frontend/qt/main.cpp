// quillon: the main window; started as `quillon --console-host ...`, the console window
// that shows a running flasher.
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <cstring>
#include <memory>

#include "frontend/console_host/console_host_main.h"
#include "frontend/platform/make_frontend_platform.h"
#include "frontend/qt/Unit1.h"
#include "frontend/qt/embedded_files.h"

namespace {

// Tahoma with its own metrics, where Wine's fonts are installed (Debian: fonts-wine);
// elsewhere fontconfig picks a stand-in.
void load_tahoma() {
  const QString tahoma = QStringLiteral("/usr/share/wine/fonts/tahoma.ttf");
  if (QFile::exists(tahoma)) QFontDatabase::addApplicationFont(tahoma);
}

int run_main_window(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(quillon::kApplicationTitle);
  QApplication::setWindowIcon(QIcon(quillon::kIconResource));
  load_tahoma();
  const std::unique_ptr<quillon::FrontendPlatform> platform = quillon::make_frontend_platform(
      quillon::embedded_resource, QCoreApplication::applicationFilePath().toStdString());
  TForm1 form(*platform);
  form.show();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--console-host") == 0) {
    return console_host_main(argc, argv);
  }
  return run_main_window(argc, argv);
}
