// Takes the README's screenshots of the real windows (run it under Xvfb, see
// scripts/screenshots.sh): the main window with a file chosen, and the console host after
// a run of the flasher against simtarget.
//   quillon_screenshots OUT_DIR HEX_FILE
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QtTest>
#include <cstdio>

#include "frontend/platform/linux_frontend_platform.h"
#include "frontend/qt/Unit1.h"
#include "frontend/qt/embedded_files.h"
#include "modal_watcher.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "quillon_screenshots: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: quillon_screenshots OUT_DIR HEX_FILE");
  const QString out = QString::fromLocal8Bit(argv[1]);
  const QString hex = QString::fromLocal8Bit(argv[2]);
  QApplication application(argc, argv);
  QApplication::setWindowIcon(QIcon(quillon::kIconResource));
  QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"));

  QProcess target;
  target.start(SIMTARGET, {"--exit-after-runs", "1", "--pace"});
  if (!target.waitForReadyRead(10000)) return fail("simtarget did not start");
  qputenv("FLASHER_COM1", target.readLine().trimmed());
  qputenv("QUILLON_CONSOLE_SCREENSHOT", (out + "/console.png").toLocal8Bit());
  qputenv("QUILLON_CONSOLE_EXIT_WHEN_DONE", "1");

  quillon::LinuxFrontendPlatform platform(quillon::embedded_resource, QUILLON);
  TForm1 form(platform);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return fail("the window was not shown");
  quillon::testing::ModalWatcher watcher;
  watcher.dialog_answers.push_back(hex);
  QTest::mouseClick(form.Button1.get(), Qt::LeftButton);
  form.ComboBox1->setCurrentIndex(5);
  form.ComboBox2->setCurrentIndex(0);
  form.CheckBox1->setChecked(true);
  QTest::qWait(300);
  const QPixmap window = form.screen()->grabWindow(form.winId());
  if (!window.save(out + "/quillon.png")) return fail("cannot save quillon.png");
  QTest::mouseClick(form.Button2.get(), Qt::LeftButton);  // the run, until the flasher ends
  target.waitForFinished(10000);
  for (int i = 0; i < 200 && !QFile::exists(out + "/console.png"); ++i) QTest::qWait(50);
  if (!QFile::exists(out + "/console.png")) return fail("the console host took no screenshot");
  return 0;
}
