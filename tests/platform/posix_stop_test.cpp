/*
 * Checks how stop signals and StopToken::request reach a StopToken, and how wait_fds and check
 * respond to it. A pending request ends wait after wait with EINTR until check throws StopRequest
 * and so takes it; from then on waits run their full time. The fixture ties the signals to its own
 * token for the length of one test. The last resort ends the process, so it is tried in a child
 * process.
 */
#include "flasher/platform/posix_stop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace flasher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

extern "C" void ignore_sigusr1_in_stop_test(int) {}

Micros steady_now() {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

class PosixStopTest : public ::testing::Test {
 protected:
  // No last-resort function is given here. TearDown removes the signals while stop_ still exists.
  void SetUp() override { install_stop_signals(stop_, nullptr); }
  void TearDown() override { remove_stop_signals(); }

  StopToken stop_;
};

// A stop signal that comes before the wait starts is not lost: the wait ends at once,
// and the request waits for the run to take it.
TEST_F(PosixStopTest, AStopSignalIsARequestThatEndsEveryWaitUntilTaken) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    ::raise(signal);
    EXPECT_TRUE(stop_.pending());
    // Two waits in a row show that a wait leaves the request in place; only check below takes it.
    for (int wait = 0; wait < 2; ++wait) {
      errno = 0;
      EXPECT_EQ(wait_fds(nullptr, 0, seconds(30), stop_), -1);
      EXPECT_EQ(errno, EINTR);
    }
    EXPECT_THROW(stop_.check(), StopRequest);
    EXPECT_FALSE(stop_.pending());
    EXPECT_NO_THROW(stop_.check());
    // Taking the request clears pending() but not requested(), which still tells that a stop was
    // asked for.
    EXPECT_TRUE(stop_.requested());
    remove_stop_signals();  // the count towards the last resort starts again
    install_stop_signals(stop_, nullptr);
  }
}

TEST_F(PosixStopTest, ARequestFromAnotherThreadEndsAWaitInProgress) {
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal);
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(50));
      if (by_signal) {
        ::kill(::getpid(), SIGTERM);
      } else {
        stop_.request();
      }
    });
    errno = 0;
    const int result = wait_fds(nullptr, 0, kNoTimeout, stop_);
    // Saved before join, which may change errno.
    const int error = errno;
    stopper.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINTR);
    // This also takes the request, so the next round starts with none pending.
    EXPECT_THROW(stop_.check(), StopRequest);
  }
}

TEST_F(PosixStopTest, OtherSignalsAreWaitedOutWithTheRemainingTime) {
  struct sigaction action {};
  action.sa_handler = ignore_sigusr1_in_stop_test;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  const pthread_t waiter = pthread_self();
  std::thread poker([waiter] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      // Aimed at the waiting thread, so that its wait is the one interrupted; a signal to the
      // whole process could go to another thread.
      pthread_kill(waiter, SIGUSR1);
    }
  });
  const Micros start = steady_now();
  const int result = wait_fds(nullptr, 0, milliseconds(200), stop_);
  const Micros waited = steady_now() - start;
  poker.join();
  EXPECT_EQ(result, 0);
  EXPECT_GE(waited, milliseconds(200));
}

TEST_F(PosixStopTest, ATakenRequestNoLongerEndsWaits) {
  stop_.request();
  EXPECT_THROW(stop_.check(), StopRequest);
  const Micros start = steady_now();
  // A result of 0 is a timeout: the taken request no longer counts as an interruption.
  EXPECT_EQ(wait_fds(nullptr, 0, milliseconds(50), stop_), 0);
  EXPECT_GE(steady_now() - start, milliseconds(50));
}

// poll counts in milliseconds: the part of a wait below one millisecond is waited all
// the same (pacing relies on waits of a few hundred microseconds).
TEST_F(PosixStopTest, WaitsBelowAMillisecondLastTheirTime) {
  // Cut to whole milliseconds, 999 would become 0 and 1700 only 1000, and the wait would end
  // early.
  for (const Micros timeout : {Micros(1), Micros(300), Micros(999), Micros(1700)}) {
    SCOPED_TRACE(timeout.count());
    const Micros start = steady_now();
    EXPECT_EQ(wait_fds(nullptr, 0, timeout, stop_), 0);
    EXPECT_GE(steady_now() - start, timeout);
  }
}

TEST_F(PosixStopTest, WaitReportsAReadyDescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  pollfd input{ends[0], POLLIN, 0};
  EXPECT_EQ(wait_fds(&input, 1, seconds(30), stop_), 1);
  EXPECT_TRUE(input.revents & POLLIN);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(PosixStopTest, WritingToAClosedPipeFailsInsteadOfKilling) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  // Cleared so that EPIPE can only come from the write below.
  errno = 0;
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

extern "C" void last_resort_in_stop_test() noexcept {
  const char text[] = "last resort\n";
  // write may be called from a signal handler, which stdio may not. The length leaves out the
  // closing null character.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
}

// A process that does not end for two stop requests ends at the third, with code 2.
TEST(PosixStopLastResort, TheThirdSignalEndsTheProcess) {
  // The exit codes tell the outcomes apart: 5 when two signals left no request pending, 4 when the
  // process survived the third, and 2 when the last resort ended it. The text is looked for on
  // stderr.
  EXPECT_EXIT(
      {
        StopToken stop;
        install_stop_signals(stop, last_resort_in_stop_test);
        ::raise(SIGINT);
        ::raise(SIGTERM);
        if (!stop.pending()) std::_Exit(5);
        ::raise(SIGINT);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(2), "last resort");
}

}  // namespace
}  // namespace flasher
