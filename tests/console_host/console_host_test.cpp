// The console host against a real pseudo-terminal with a real child process on its
// slave: what the child writes lands on the screen as a console shows it, keys reach
// the child, and the child's end, Ctrl+C and closing the window act as they should.
#include "frontend/console_host/console_host.h"

#include <signal.h>
#include <sys/wait.h>

#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <string>

#include "child_on_pty.h"

namespace {

using namespace std::chrono_literals;

// Milliseconds, as an upper limit: the waits poll and go on as soon as their condition holds.
constexpr int kWaitMs = 5000;
const QColor kConsoleForeground(192, 192, 192);
const QColor kConsoleBackground(0, 0, 0);

// A console host on the master of a shell command's terminal. The host goes first, so
// the child is hung up before it is killed.
struct Console {
  explicit Console(const std::string& script)
      : child(script), host(child.take_master(), QStringLiteral("flasher.EXE")) {}

  // Must stay declared before host: members are initialised in this order, and the host's
  // constructor argument comes from the child's take_master().
  ChildOnPty child;
  ConsoleHost host;
};

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  ScopedEnv(const char* name, const QString& value) : name_(name) {
    qputenv(name_, value.toUtf8());
  }
  // Runs on an early return from a failed check too, so a hook cannot leak into the next test. The
  // variable is removed, not set back to an earlier value.
  ~ScopedEnv() { qunsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// A whole screen: these lines on top, blank lines below.
QString screen_of(const QStringList& lines) {
  QString text;
  // Every row ends in a line end, and lines beyond the last row are dropped. Expected lines are
  // given without trailing blanks, as screen_text() leaves them out.
  for (int row = 0; row < ConsoleHost::kRows; ++row) {
    if (row < lines.size()) text += lines[row];
    text += QLatin1Char('\n');
  }
  return text;
}

// The last 24 of the numbers 1 to `count`, one a line, and the empty line after them.
QStringList last_numbers(int count) {
  QStringList lines;
  // For 30 on a 25-row screen this starts at 30 - 25 + 2 = 7, and 7 to 30 are 24 lines. The line
  // end after the last number moves the cursor to the 25th row, which stays empty. The count must
  // be at least 24, or the list would start below 1.
  for (int number = count - ConsoleHost::kRows + 2; number <= count; ++number) {
    lines << QString::number(number);
  }
  return lines;
}

// Meant for blank cells, where the centre shows the background and is clear of the cursor line.
// The cell's coordinates are used directly as image pixels, which fits a device pixel ratio of 1.
QColor centre_colour(const QImage& image, const QRect& cell) {
  return image.pixelColor(cell.center());
}

// Both bounds are inclusive because QRect's bottom() and right() name the last pixel inside. Each
// comparison adds 0 or 1.
int pixels_not_of(const QImage& image, const QRect& area, const QColor& colour) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) count += image.pixelColor(x, y) != colour;
  }
  return count;
}

// One key press as the platform delivers it: key, modifiers and the text it carries.
struct KeyPress {
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  QString text;
};
using KeyPresses = QList<KeyPress>;

// Returns a list of one so that presses can be joined with +.
KeyPresses press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                 const QString& text = {}) {
  return {KeyPress{key, modifiers, text}};
}

// One press per character, as a keyboard with these keys would type them.
KeyPresses typed(const QString& text) {
  KeyPresses presses;
  for (const QChar character : text) {
    // Qt's codes for these keys equal the upper-case character: 'h' becomes 0x48, Qt::Key_H, and
    // '.' stays 0x2E, Qt::Key_Period. The text keeps the original case.
    const auto key = static_cast<Qt::Key>(character.toUpper().unicode());
    presses << KeyPress{key, Qt::NoModifier, QString(character)};
  }
  return presses;
}

// False for a child still running at the timeout and for one that exited by itself, whatever its
// exit code.
bool ended_by(std::optional<int> status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

}  // namespace

// Lets the type serve as a test data column; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(KeyPresses)

class ConsoleHostTest : public QObject {
  Q_OBJECT

 private slots:
  void window_is_a_console_of_80_by_25() {
    Console console("exit 0");
    const ConsoleHost& host = console.host;
    QCOMPARE(host.windowTitle(), QStringLiteral("flasher.EXE"));
    // Every cell equally wide, in bold too: an "i" takes as much room as a "W".
    const QFontMetrics metrics(host.font());
    const int cell = metrics.horizontalAdvance(QLatin1Char('W'));
    // Bold is measured as well, because a bold face with another advance would push text out of
    // its columns.
    for (const bool bold : {false, true}) {
      QFont font = host.font();
      font.setBold(bold);
      const QFontMetrics shown(font);
      QVERIFY2(shown.horizontalAdvance(QLatin1Char('i')) == cell &&
                   shown.horizontalAdvance(QLatin1Char('W')) == cell,
               qPrintable(QFontInfo(font).family()));
    }
    const QSize cells(ConsoleHost::kColumns * metrics.horizontalAdvance(QLatin1Char('M')),
                      ConsoleHost::kRows * metrics.height());
    // What the window has beyond its cells: at least nothing, or cells would be cut off, and at
    // most 20 pixels each way.
    const QSize margin = host.size() - cells;
    QVERIFY2(margin.width() >= 0 && margin.width() <= 20,
             qPrintable(QString::number(margin.width())));
    QVERIFY2(margin.height() >= 0 && margin.height() <= 20,
             qPrintable(QString::number(margin.height())));
    QVERIFY(
        host.rect().contains(host.cell_rect(ConsoleHost::kRows - 1, ConsoleHost::kColumns - 1)));
  }

  void output_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("lines");
    // The first backspace steps onto the second blank, and each spinner character then replaces
    // the one before. printf turns the doubled backslash into the single one that stays.
    QTest::newRow("spinner rewritten with backspaces")
        << R"(printf 'COM 1 at 115200 Baud:  \b/\b-\b\\')"
        << QStringList{R"(COM 1 at 115200 Baud: \)"};
    QTest::newRow("connected message over the spinner")
        << R"(printf 'COM 1 at 115200 Baud:  \b/\b-\bConnected\n')"
        << QStringList{"COM 1 at 115200 Baud: Connected"};
    // Five backspaces return to the start of the five-digit field, so only the second number
    // changes: 00000, 00100, 001FF.
    QTest::newRow("progress field rewritten with five backspaces")
        << R"(printf 'Program default.hex: 00000 - 00000\b\b\b\b\b00100\b\b\b\b\b001FF\n')"
        << QStringList{"Program default.hex: 00000 - 001FF"};
    // The 'Q' overwrites just the 'x', and the rest of the line stays. The terminal itself adds a
    // CR to each LF, so "end" starts in the first column.
    QTest::newRow("CR returns to the line's start, LF goes on to the next")
        << R"(printf 'abc\r\nxyz\rQ\nend')" << QStringList{"abc", "Qyz", "end"};
    QTest::newRow("UTF-8") << R"(printf 'Gr\303\274\303\237e \342\202\254\n')"
                           << QStringList{QStringLiteral(u"Grüße €")};
    QTest::newRow("lines scroll past 25") << "seq 1 30" << last_numbers(30);
    // About 109 kB, far more than a terminal buffers. seq blocks until the host reads on, and the
    // screen ends with 19977 to 20000.
    QTest::newRow("output larger than the terminal's buffer is drained")
        << "seq 1 20000" << last_numbers(20000);
  }

  void output() {
    QFETCH(QString, script);
    QFETCH(QStringList, lines);
    Console console(script.toStdString());
    // The screen is compared only once the output has ended, since it may arrive in several
    // pieces.
    QTRY_VERIFY_WITH_TIMEOUT(console.host.finished(), kWaitMs);
    QCOMPARE(console.host.screen_text(), screen_of(lines));
  }

  void paints_colours_reverse_glyphs_and_cursor() {
    // Row 0: a reversed blank, a default blank, a red blank, '#'; the cursor stays
    // behind "ab" on row 1 while the child runs.
    Console console(R"(printf '\033[7m \033[0m \033[41m \033[0m#\r\nab'; exec sleep 30)");
    // Row 1 comes last, so once "ab" is there the cells of row 0 are complete as well. The sleep
    // keeps the child alive, and with it the cursor on screen.
    QTRY_VERIFY_WITH_TIMEOUT(console.host.screen_text().contains("\nab\n"), kWaitMs);
    const QImage image = console.host.grab().toImage();
    ConsoleHost& host = console.host;

    QCOMPARE(centre_colour(image, host.cell_rect(0, 0)), kConsoleForeground);
    QCOMPARE(centre_colour(image, host.cell_rect(0, 1)), kConsoleBackground);
    const QColor red = centre_colour(image, host.cell_rect(0, 2));
    // Bounds instead of an exact value leave the palette free to choose its shade of red.
    QVERIFY2(red.red() > 128 && red.green() < 64 && red.blue() < 64, qPrintable(red.name()));
    // Some pixel of the '#' must differ from the background, while the untouched cell beside it
    // must have none that does.
    QVERIFY(pixels_not_of(image, host.cell_rect(0, 3), kConsoleBackground) > 0);
    QCOMPARE(pixels_not_of(image, host.cell_rect(0, 4), kConsoleBackground), 0);

    // Column 2 is the cell after "ab". Foreground at its bottom edge and background at its centre
    // mean an underline cursor, not a block.
    const QRect cursor_cell = host.cell_rect(1, 2);
    const QPoint bottom(cursor_cell.center().x(), cursor_cell.bottom());
    QCOMPARE(image.pixelColor(bottom), kConsoleForeground);
    QCOMPARE(image.pixelColor(cursor_cell.center()), kConsoleBackground);
  }

  void keys_data() {
    QTest::addColumn<KeyPresses>("presses");
    QTest::addColumn<QString>("bytes");  // what the child reads, in hex
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    QTest::newRow("text") << typed("hi") << "68 69";
    QTest::newRow("text in UTF-8") << typed(QStringLiteral(u"ü")) << "c3 bc";
    // Shift alone carries no text and must add no byte, so only the 'A' arrives.
    QTest::newRow("a lone modifier types nothing")
        << press(Qt::Key_Shift, Qt::ShiftModifier) + press(Qt::Key_A, Qt::ShiftModifier, "A")
        << "41";
    QTest::newRow("Enter") << press(Qt::Key_Return, {}, "\r") << "0d";
    // The key event carries 08, but the child has to receive 7f, the usual erase character of a
    // terminal.
    QTest::newRow("Backspace") << press(Qt::Key_Backspace, {}, "\b") << "7f";
    // Qt normally uses Tab and Shift+Tab to move the focus; here both must reach the child.
    QTest::newRow("Tab stays in the console") << press(Qt::Key_Tab, {}, "\t") << "09";
    QTest::newRow("Shift+Tab") << press(Qt::Key_Backtab, Qt::ShiftModifier) << "1b 5b 5a";
    QTest::newRow("Escape") << press(Qt::Key_Escape, {}, "\x1b") << "1b";
    QTest::newRow("Up") << press(Qt::Key_Up) << "1b 5b 41";
    QTest::newRow("Delete") << press(Qt::Key_Delete, {}, "\x7f") << "1b 5b 33 7e";
    QTest::newRow("F1") << press(Qt::Key_F1) << "1b 4f 50";
    // The text of a Ctrl+C event may be the control character, the letter or nothing. All three
    // rows expect 03, so the byte cannot depend on the text alone.
    QTest::newRow("Ctrl+C carrying its control character")
        << press(Qt::Key_C, ctrl, "\x03") << "03";
    QTest::newRow("Ctrl+C carrying its letter") << press(Qt::Key_C, ctrl, "c") << "03";
    QTest::newRow("Ctrl+C carrying no text") << press(Qt::Key_C, ctrl) << "03";
    QTest::newRow("Ctrl+A") << press(Qt::Key_A, ctrl, "\x01") << "01";
    QTest::newRow("Ctrl+[ carrying its control character")
        << press(Qt::Key_BracketLeft, ctrl, "\x1b") << "1b";
    // Alt puts an escape byte in front of the character: 1b, then 78 for 'x'.
    QTest::newRow("Alt+X") << press(Qt::Key_X, Qt::AltModifier, "x") << "1b 78";
  }

  void keys() {
    QFETCH(KeyPresses, presses);
    QFETCH(QString, bytes);
    // The child takes the bytes raw, up to a '.', and shows them in hex.
    Console console(
        "stty raw -echo; printf ready; x=;"
        "while b=$(dd bs=1 count=1 2>/dev/null | od -An -tx1); [ \"$b\" != ' 2e' ];"
        "do x=\"$x$b\"; done; stty sane; echo; echo keys$x");
    // "ready" is printed after stty, so keys sent from here on meet a terminal already in raw
    // mode.
    QTRY_VERIFY_WITH_TIMEOUT(console.host.screen_text().startsWith("ready"), kWaitMs);
    for (const KeyPress& key : presses + typed(".")) {
      // Sends exactly the text of the row, which the tests of differing Ctrl+C events depend on.
      QTest::sendKeyEvent(QTest::Click, &console.host, key.key, key.text, key.modifiers);
    }
    QTRY_VERIFY_WITH_TIMEOUT(console.host.finished(), kWaitMs);
    // The line ends on both sides make the match exact: an additional byte fails as well as a
    // missing one.
    QVERIFY2(console.host.screen_text().contains("\nkeys " + bytes + "\n"),
             qPrintable(console.host.screen_text()));
  }

  // The terminal is not raw here, so it turns the byte 03 into SIGINT for the child. Thanks to
  // exec, sleep is the direct child and its wait status shows the signal.
  void ctrl_c_interrupts_the_child() {
    Console console("printf ready; exec sleep 30");
    QTRY_VERIFY_WITH_TIMEOUT(console.host.screen_text().startsWith("ready"), kWaitMs);
    QTest::keyClick(&console.host, Qt::Key_C, Qt::ControlModifier);
    QVERIFY(ended_by(console.child.wait_for_exit(5s), SIGINT));
    QTRY_VERIFY_WITH_TIMEOUT(console.host.finished(), kWaitMs);
  }

  void closing_the_window_hangs_the_child_up() {
    Console console("printf ready; exec sleep 30");
    console.host.show();
    QTRY_VERIFY_WITH_TIMEOUT(console.host.screen_text().startsWith("ready"), kWaitMs);
    // A child that is merely silent must not be taken for one that has ended.
    QTest::qWait(100);
    QVERIFY(!console.host.finished());
    console.host.close();
    // Closing the last master hangs the terminal up, and the kernel sends SIGHUP to the session
    // leader, which after exec is the sleep itself.
    QVERIFY(ended_by(console.child.wait_for_exit(5s), SIGHUP));
  }

  void finished_console_keeps_its_screen_and_runs_the_hooks() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString screen_file = folder.filePath("screen.txt");
    const QString screenshot = folder.filePath("screen.png");
    // Both hooks are set before the console exists, so they are in place whenever it looks for
    // them.
    ScopedEnv screen_hook("QUILLON_CONSOLE_SCREEN_FILE", screen_file);
    ScopedEnv screenshot_hook("QUILLON_CONSOLE_SCREENSHOT", screenshot);
    Console console(R"(printf 'CRC: o.k.\nElapsed time: 1.00 seconds   \n\n')");
    console.host.show();
    // Created before wait() runs the event loop, so that the signal is recorded even if the child
    // has ended by then.
    QSignalSpy ended(&console.host, &ConsoleHost::output_ended);
    QVERIFY(ended.wait(kWaitMs));

    // The three blanks printed after "seconds" are missing here because the screen text drops
    // trailing blanks.
    const QString expected = screen_of({"CRC: o.k.", "Elapsed time: 1.00 seconds"});
    QVERIFY(console.host.finished());
    QCOMPARE(console.host.screen_text(), expected);
    QFile written(screen_file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(written.readAll()), expected);
    const QImage picture(screenshot);
    QCOMPARE(picture.size(), console.host.size());

    // The window stays, with the last output, until the user closes it.
    QTest::qWait(200);
    QVERIFY(console.host.isVisible());
    QCOMPARE(console.host.screen_text(), expected);
    // Still one after the extra wait: the end is announced once, not again while the window stays
    // open.
    QCOMPARE(ended.count(), 1);
  }

  void exit_when_done_closes_the_window() {
    ScopedEnv exit_hook("QUILLON_CONSOLE_EXIT_WHEN_DONE", "1");
    Console console("printf done");
    console.host.show();
    // The hook closes the window, but the host object lives on, so its state and screen can still
    // be read afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(!console.host.isVisible(), kWaitMs);
    QVERIFY(console.host.finished());
    QCOMPARE(console.host.screen_text(), screen_of({"done"}));
  }
};

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(ConsoleHostTest)
#include "console_host_test.moc"
