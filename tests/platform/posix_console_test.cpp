/*
 * Runs the console against pipes and a pseudo-terminal to pin down how keys, output and stop
 * requests interact. Pipes stand in for redirected input and output, and the tests control when an
 * end closes, fills up or delivers a byte. Helper threads type, read or request a stop while the
 * main thread is blocked in the console, and are joined before their results are used. The
 * terminal tests compare the settings before, during and after a console's life, including lives
 * that end without its destructor.
 */
#include "flasher/platform/posix_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "flasher/platform/posix_stop.h"
#include "pty_pair.h"

namespace flasher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Both ends of a pipe, closed on destruction.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  // Setting the end to -1 makes a second close harmless. Without it the destructor would close the
  // number again, which by then may belong to another descriptor.
  void close_read() {
    if (ends[0] >= 0) ::close(ends[0]);
    ends[0] = -1;
  }
  void close_write() {
    if (ends[1] >= 0) ::close(ends[1]);
    ends[1] = -1;
  }
  void put(const std::string& text) {
    ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int read_end() const { return ends[0]; }
  int write_end() const { return ends[1]; }

  int ends[2] = {-1, -1};
};

// A stop token that the console's waits see at once.
struct ConnectedStop : StopToken {
  ConnectedStop() { connect_waits(*this); }
};

// Waits (within a generous limit) until the console sees a key.
bool wait_for_key(Console& console) {
  // The limit turns a key that never arrives into a failed test instead of a hang.
  const auto end = std::chrono::steady_clock::now() + seconds(5);
  while (!console.key_pressed()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(PosixConsoleTest, BytesFromPipedInputAreKeysAndItsEndMeansNoMoreKeys) {
  ConnectedStop stop;
  Pipe input;
  Pipe output;
  input.put("xy");
  input.close_write();
  PosixConsole console(stop, input.read_end(), output.write_end());

  EXPECT_TRUE(console.key_pressed());
  EXPECT_TRUE(console.key_pressed());  // looking does not take the key
  EXPECT_EQ(console.read_key(), 'x');
  EXPECT_EQ(console.read_key(), 'y');
  EXPECT_FALSE(console.key_pressed());
  // The end of the input is lasting: asking again gives the same -1 and does not block.
  EXPECT_EQ(console.read_key(), -1);
  EXPECT_FALSE(console.key_pressed());
  EXPECT_EQ(console.read_key(), -1);
}

TEST(PosixConsoleTest, InputThatIsEmptyOrClosedGivesNoKey) {
  ConnectedStop stop;
  Pipe ended;
  ended.close_write();
  Pipe closed;
  // Saved first, because close_read() overwrites the number with -1 and the loop needs the
  // descriptor that was really open once.
  const int closed_fd = closed.read_end();
  closed.close_read();
  for (int fd : {ended.read_end(), closed_fd}) {
    SCOPED_TRACE(fd);
    PosixConsole console(stop, fd, STDOUT_FILENO);
    EXPECT_FALSE(console.key_pressed());
    EXPECT_EQ(console.read_key(), -1);
  }
}

TEST(PosixConsoleTest, KeyPressedDoesNotWaitAndReadKeyDoes) {
  ConnectedStop stop;
  Pipe input;
  PosixConsole console(stop, input.read_end(), STDOUT_FILENO);
  // The write end is still open, so this is an input with nothing in it yet, not one that has
  // ended.
  EXPECT_FALSE(console.key_pressed());
  std::thread typist([&] {
    std::this_thread::sleep_for(milliseconds(50));
    input.put("k");
  });
  EXPECT_EQ(console.read_key(), 'k');
  typist.join();
}

TEST(PosixConsoleTest, ReadKeyGivesUpOnAStopRequestAndLeavesItForTheRun) {
  ConnectedStop stop;
  Pipe input;
  PosixConsole console(stop, input.read_end(), STDOUT_FILENO);
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(30));
    stop.request();
  });
  // Nothing is written and the pipe stays open, so only the stop can end this wait. The -1 is the
  // same as at the end of input; pending() tells the two apart, and shows that read_key() did not
  // consume the request.
  EXPECT_EQ(console.read_key(), -1);
  stopper.join();
  EXPECT_TRUE(stop.pending());
}

TEST(PosixConsoleTest, WriteShowsTheWholeText) {
  ConnectedStop stop;
  Pipe output;
  std::string text = "COM 1 at 115200 Baud:  |";
  for (int i = 0; i < 20000; ++i) text += "\b/-\\|"[i % 5];  // more than a pipe holds
  std::string shown;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(output.read_end(), chunk, sizeof chunk)) > 0) shown.append(chunk, got);
  });
  {
    PosixConsole console(stop, STDIN_FILENO, output.write_end());
    console.write(text);
  }
  // The reader's read() returns 0 only once the write end is closed, so closing has to come before
  // join(), which would otherwise wait forever.
  output.close_write();
  reader.join();
  EXPECT_EQ(shown, text);
}

TEST(PosixConsoleTest, WriteToAClosedPipeIsDropped) {
  ConnectedStop stop;
  ::signal(SIGPIPE, SIG_IGN);  // as the flasher does
  Pipe output;
  output.close_read();
  PosixConsole console(stop, STDIN_FILENO, output.write_end());
  EXPECT_NO_THROW(console.write("nobody reads this\n"));
}

// A pipe that nobody reads and that is full.
void fill(int write_end) {
  // Non-blocking mode lets the loop end with a failed write when the pipe is full. The old flags
  // are put back afterwards so that the console meets a descriptor that blocks.
  const int flags = ::fcntl(write_end, F_GETFL);
  ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(write_end, block.data(), block.size()) > 0) {
  }
  ::fcntl(write_end, F_SETFL, flags);
}

TEST(PosixConsoleTest, OutputThatNobodyReadsWaitsUntilAStopAndThenOnlyAMoment) {
  ConnectedStop stop;
  Pipe output;
  fill(output.write_end());
  PosixConsole console(stop, STDIN_FILENO, output.write_end());
  std::chrono::steady_clock::time_point requested;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    // Taken before the request, so the measured time can't come out shorter than the grace itself.
    requested = std::chrono::steady_clock::now();
    stop.request();
  });
  console.write("\b/");  // waits for a reader until the stop, then the grace
  // Read before join(), so the thread's end is not counted. `requested` is used only after join(),
  // which makes the stopper's write to it visible here.
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  // Measured from the request itself: the stopper may start late on a busy machine.
  EXPECT_GE(ended - requested, PosixConsole::kStopGrace);
  EXPECT_LT(ended - requested, seconds(2));
  EXPECT_THROW(stop.check(), StopRequest);  // the run takes it and ends
  const auto ending = std::chrono::steady_clock::now();
  console.write("\nAborted\n");  // the grace is spent: dropped at once
  EXPECT_LT(std::chrono::steady_clock::now() - ending, milliseconds(50));
}

class PosixConsoleTerminalTest : public ::testing::Test {
 protected:
  termios mode() {
    termios current{};
    EXPECT_EQ(tcgetattr(pty_.slave(), &current), 0);
    return current;
  }

  testing::PtyPair pty_;
};

TEST_F(PosixConsoleTerminalTest, ATerminalGivesSingleKeysWithoutEchoWhileTheConsoleLives) {
  ConnectedStop stop;
  const termios before = mode();
  // If the terminal did not start in line mode, the checks below could pass without the console
  // changing anything.
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    PosixConsole console(stop, pty_.slave(), STDOUT_FILENO);
    const termios during = mode();
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO));
    EXPECT_TRUE(during.c_lflag & ISIG);  // Ctrl-C still signals
    pty_.send("q");                      // no Enter
    ASSERT_TRUE(wait_for_key(console));
    EXPECT_EQ(console.read_key(), 'q');
  }
  const termios after = mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

// When the process ends without the console's destructor, the terminal is still restored.
TEST_F(PosixConsoleTerminalTest, AnEndWithoutTheDestructorRestoresTheTerminal) {
  ConnectedStop stop;
  const tcflag_t before = mode().c_lflag;
  const int slave = pty_.slave();
  // The block runs in a child process, and `new` without delete keeps the destructor from running.
  // Terminal settings belong to the device, not to the process, so whatever the child leaves
  // behind shows up in the parent's mode().
  EXPECT_EXIT(
      {
        new PosixConsole(stop, slave, STDOUT_FILENO);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(mode().c_lflag, before);
  // abort() runs no exit handlers, so this covers a different path from std::exit(). The child
  // must still die of SIGABRT: restoring the terminal may not swallow the signal.
  EXPECT_EXIT(
      {
        new PosixConsole(stop, slave, STDOUT_FILENO);
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(mode().c_lflag, before);
  EXPECT_EXIT(
      {
        new PosixConsole(stop, slave, STDOUT_FILENO);
        ::raise(SIGQUIT);
      },
      ::testing::KilledBySignal(SIGQUIT), "");
  EXPECT_EQ(mode().c_lflag, before);
}

}  // namespace
}  // namespace flasher
