// The console host program: its command line, and the program itself started with an
// inherited master, as the window program starts it.
#include <fcntl.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>

#include "child_on_pty.h"
#include "frontend/console_host/console_host_args.h"

namespace {

using namespace std::chrono_literals;

// Milliseconds. An upper limit for a program that hangs; the wait returns as soon as the program
// ends.
constexpr int kWaitMs = 10000;

// argv points into the byte arrays held by words, so words is completed first and stays alive
// until the parser returns. The array has no closing null pointer: argc alone marks its end.
ConsoleHostArgsResult parse(const QStringList& args) {
  QList<QByteArray> words{"quillon"};
  for (const QString& arg : args) words << arg.toUtf8();
  std::vector<const char*> argv;
  for (const QByteArray& word : words) argv.push_back(word.constData());
  return parse_console_host_args(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

class ConsoleHostMainTest : public QObject {
  Q_OBJECT

 private slots:
  // Rows with an error also state what had been stored when parsing stopped: -1 and an empty title
  // stand for values not yet taken.
  void parse_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");  // empty: the arguments are good
    QTest::addColumn<int>("fd");
    QTest::addColumn<QString>("title");
    const QString none;
    QTest::newRow("fd, then title")
        << QStringList{"--console-host", "--fd", "7", "--title", "flasher.EXE"} << none << 7
        << "flasher.EXE";
    QTest::newRow("title, then fd")
        << QStringList{"--console-host", "--title", "flasher.EXE", "--fd", "12"} << none << 12
        << "flasher.EXE";
    // Descriptor 0 is a valid number, and an empty title counts as given, unlike a missing one.
    QTest::newRow("empty title with blanks kept")
        << QStringList{"--console-host", "--fd", "0", "--title", ""} << none << 0 << "";
    QTest::newRow("title in UTF-8")
        << QStringList{"--console-host", "--fd", "3", "--title", QStringLiteral(u"Grüße a b")}
        << none << 3 << QStringLiteral(u"Grüße a b");
    // The first argument is checked before anything else, so the good fd and title behind it are
    // not taken.
    QTest::newRow("not started as the console host")
        << QStringList{"--fd", "7", "--title", "x"} << "the first argument must be --console-host"
        << -1 << "";
    // With both options missing, the fd is the one reported.
    QTest::newRow("nothing after --console-host")
        << QStringList{"--console-host"} << "--fd is missing" << -1 << "";
    QTest::newRow("no title") << QStringList{"--console-host", "--fd", "7"} << "--title is missing"
                              << 7 << "";
    QTest::newRow("fd without its value") << QStringList{"--console-host", "--title", "x", "--fd"}
                                          << "--fd needs a value" << -1 << "x";
    QTest::newRow("title without its value")
        << QStringList{"--console-host", "--title"} << "--title needs a value" << -1 << "";
    // Trailing text, a sign, nothing at all, a number beyond int and a leading blank. Parsing
    // stops there, so the title that follows stays empty.
    for (const char* bad : {"7x", "-1", "", "99999999999", " 7"}) {
      QTest::addRow("fd '%s'", bad)
          << QStringList{"--console-host", "--fd", bad, "--title", "x"}
          << QStringLiteral("--fd needs a file descriptor number, not '%1'").arg(bad) << -1 << "";
    }
    // The first value stays: 7 is expected, not 8.
    QTest::newRow("fd twice") << QStringList{"--console-host", "--fd", "7", "--fd", "8",
                                             "--title",        "x"}
                              << "--fd is given twice" << 7 << "";
    QTest::newRow("title twice") << QStringList{"--console-host", "--title", "a", "--fd", "7",
                                                "--title",        "b"}
                                 << "--title is given twice" << 7 << "a";
    QTest::newRow("unknown argument")
        << QStringList{"--console-host", "--fd", "7", "--verbose", "--title", "x"}
        << "unknown argument '--verbose'" << 7 << "";
  }

  void parse() {
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    QFETCH(int, fd);
    QFETCH(QString, title);
    // The leading :: is needed because inside the class this slot's own name hides the helper.
    const ConsoleHostArgsResult result = ::parse(args);
    QCOMPARE(QString::fromStdString(result.error), error);
    QCOMPARE(result.ok(), error.isEmpty());
    QCOMPARE(result.args.master_fd, fd);
    QCOMPARE(result.args.title, title);
  }

  // Uses /dev/null, so this covers only whether the descriptor is open, not whether it is a
  // terminal.
  void master_fd_must_be_open() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(check_master_fd(fd), std::string());
    ::close(fd);
    // Nothing may open a file between the close and this call: the freed number could be handed
    // out again and the check would find it open.
    const std::string problem = check_master_fd(fd);
    QVERIFY2(problem.find("is not an open file descriptor") != std::string::npos, problem.c_str());
  }

  void program_refuses_bad_arguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no fd") << QStringList{"--console-host", "--title", "x"} << "--fd is missing";
    QTest::newRow("fd not open") << QStringList{"--console-host", "--fd", "999", "--title", "x"}
                                 << "--fd 999 is not an open file descriptor";
  }

  void program_refuses_bad_arguments() {
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    QProcess program;
    program.start(CONSOLE_HOST_RUNNER, args);
    // Also false when the program could not be started at all, so a wrong runner path fails here.
    QVERIFY(program.waitForFinished(kWaitMs));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    // Bad arguments end the program by itself with status 2, and stderr carries both the reason
    // and the usage line.
    QCOMPARE(program.exitCode(), 2);
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(errors.contains(reason) && errors.contains("usage: quillon --console-host"),
             qPrintable(errors));
  }

  // The program shows the terminal it inherited, and with the hooks it writes the
  // screen and ends once the child's output has ended.
  void program_shows_the_inherited_terminal() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString screen_file = folder.filePath("screen.txt");
    // The raw string leaves the escapes to the shell's printf. Each backspace steps onto the
    // second blank after "Baud:", so first '/' and then "Connected" is written there, leaving one
    // blank.
    ChildOnPty child(R"(printf 'COM 1 at 115200 Baud:  \b/\bConnected\nAborted\n')");
    // Taken from the child object so that its destructor does not close the descriptor too.
    // openpty() does not mark the master close-on-exec, so the started program inherits it under
    // the same number.
    const int master = child.take_master();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUILLON_CONSOLE_SCREEN_FILE", screen_file);
    environment.insert("QUILLON_CONSOLE_EXIT_WHEN_DONE", "1");
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(CONSOLE_HOST_RUNNER,
                  {"--console-host", "--fd", QString::number(master), "--title", "flasher.EXE"});
    ::close(master);  // the program holds its own copy
    // Without the exit hook the window would stay open and this wait would run into its limit.
    QVERIFY(program.waitForFinished(kWaitMs));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QFile screen(screen_file);
    QVERIFY(screen.open(QIODevice::ReadOnly));
    const QByteArray text = screen.readAll();
    QVERIFY2(text.startsWith("COM 1 at 115200 Baud: Connected\nAborted\n\n"), text.constData());
    // One line end for each of the screen's 25 rows, blank ones included.
    QCOMPARE(text.count('\n'), 25);
    // Collecting the status here also spares the child object's destructor the kill.
    QVERIFY(child.wait_for_exit(1s).has_value());
  }
};

// No GUI application is needed in this process, since the window belongs to the program it starts.
QTEST_GUILESS_MAIN(ConsoleHostMainTest)
#include "console_host_main_test.moc"
