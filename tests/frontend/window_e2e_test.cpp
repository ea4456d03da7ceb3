// The whole system from the window: the test presses Flash in the real window with the
// Linux operations and the real embedded flasher; the flasher runs in the real console
// host and programs the simulated bootloader of simtarget over a pseudo-terminal.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "flasher/hex_reader.h"
#include "frontend/platform/linux_frontend_platform.h"
#include "frontend/qt/Unit1.h"
#include "frontend/qt/embedded_files.h"
#include "hex_file.h"
#include "modal_watcher.h"

namespace {

using quillon::testing::ModalWatcher;

QByteArray read_file(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a hex file leaves in a flash of `size` bytes, by the flasher's own reader.
QByteArray flash_image(const QString& hex, std::size_t size) {
  std::vector<std::uint8_t> image(size);
  flasher::HexLoader loader(image);
  loader.feed(read_file(hex).toStdString());
  loader.finish();
  return QByteArray(reinterpret_cast<const char*>(image.data()), static_cast<qsizetype>(size));
}

// Waits (within `limit`) for a file to appear.
bool wait_for_file(const QString& path, int limit_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!QFile::exists(path)) {
    if (timer.elapsed() > limit_ms) return false;
    QTest::qWait(20);
  }
  return true;
}

class WindowEndToEnd : public QObject {
  Q_OBJECT

 private slots:
  void flashes_and_verifies_into_the_simulated_target() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    const QString screen = tmp.path() + "/screen.txt";
    qputenv("QUILLON_CONSOLE_SCREEN_FILE", screen.toLocal8Bit());
    qputenv("QUILLON_CONSOLE_EXIT_WHEN_DONE", "1");

    QProcess target;
    const QString flash_out = tmp.path() + "/flash.bin";
    target.start(SIMTARGET, {"--flash-out", flash_out, "--exit-after-runs", "1", "--pace"});
    QVERIFY(target.waitForReadyRead(10000));
    const QString pty = QString::fromLocal8Bit(target.readLine()).trimmed();
    QVERIFY(!pty.isEmpty());
    qputenv("FLASHER_COM2", pty.toLocal8Bit());

    // An image of a few blocks, every byte value in it, the escaped ones included.
    const QString hex = tmp.path() + "/image.hex";
    QFile hex_file(hex);
    QVERIFY(hex_file.open(QIODevice::WriteOnly));
    hex_file.write(flasher::testing::hex_records(0x40, flasher::testing::pattern(0x3C0)).c_str());
    hex_file.close();

    quillon::LinuxFrontendPlatform platform(quillon::embedded_resource, QUILLON);
    TForm1 form(platform);
    form.show();
    ModalWatcher watcher;
    watcher.dialog_answers.push_back(hex);
    QTest::mouseClick(form.Button1.get(), Qt::LeftButton);
    form.ComboBox1->setCurrentIndex(1);  // 14400: a rate the OS has no constant for
    form.ComboBox2->setCurrentIndex(1);  // COM2
    form.CheckBox1->setChecked(true);
    QTest::mouseClick(form.Button2.get(), Qt::LeftButton);  // returns when the run is over

    QVERIFY(watcher.boxes.empty());
    QCOMPARE(form.Button2->text(), QStringLiteral("Flash"));
    QVERIFY(QDir(tmp.path() + "/quillon-" + QString::number(::getuid()))
                .entryList(QDir::Files)
                .isEmpty());
    QVERIFY(target.waitForFinished(10000));
    QCOMPARE(target.exitCode(), 0);
    QVERIFY(read_file(flash_out) == flash_image(hex, 0x20000));

    QVERIFY2(wait_for_file(screen, 20000), "the console host wrote no screen");
    const QString shown = QString::fromUtf8(read_file(screen));
    QVERIFY2(shown.contains("COM 2 at 14400 Baud: Connected"), qPrintable(shown));
    QVERIFY2(shown.contains("Verify default.hex: 00000 - "), qPrintable(shown));
    QVERIFY2(shown.contains("CRC: o.k."), qPrintable(shown));
    QVERIFY2(shown.contains("Elapsed time: "), qPrintable(shown));
  }
};

}  // namespace

QTEST_MAIN(WindowEndToEnd)
#include "window_e2e_test.moc"
