/*
 * Checks the process-wide stop request that SIGINT, SIGTERM and SIGHUP set, and wait_fds, which
 * such a signal ends with -1 and EINTR. The request outlives one test, so the fixture clears it
 * before and after. Signals are raised ahead of a wait or sent from another thread during it;
 * pipes serve for readiness and for a closed reader.
 */
#include "flasher/platform/posix_signals.h"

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

// A handler that does nothing still interrupts a system call, whereas an ignored signal would not
// and the default action would end the process.
extern "C" void ignore_sigusr1_in_signals_test(int) {}

Micros steady_now() {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

class PosixSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_stop_signals();
    reset_stop_request();
  }
  void TearDown() override { reset_stop_request(); }
};

// A stop signal that comes before the wait starts is not lost: the wait ends at once.
TEST_F(PosixSignalsTest, AStopSignalEndsTheNextWaitAndIsTakenOnce) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    ::raise(signal);
    // Cleared first, so that an old EINTR cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(wait_fds(nullptr, 0, seconds(30)), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_TRUE(stop_requested());
    EXPECT_TRUE(take_stop_request());
    EXPECT_FALSE(take_stop_request());
    EXPECT_FALSE(stop_requested());
  }
}

TEST_F(PosixSignalsTest, AStopSignalFromAnotherThreadEndsAWaitInProgress) {
  std::thread stopper([] {
    std::this_thread::sleep_for(milliseconds(50));
    ::kill(::getpid(), SIGTERM);
  });
  errno = 0;
  const int result = wait_fds(nullptr, 0, kNoTimeout);
  // Saved at once, because join may change errno.
  const int error = errno;
  stopper.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINTR);
  EXPECT_TRUE(take_stop_request());
}

TEST_F(PosixSignalsTest, OtherSignalsAreWaitedOutWithTheRemainingTime) {
  struct sigaction action {};
  action.sa_handler = ignore_sigusr1_in_signals_test;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  const pthread_t waiter = pthread_self();
  // Five signals, 20 ms apart and aimed at the waiting thread, fall within the 200 ms.
  std::thread poker([waiter] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      pthread_kill(waiter, SIGUSR1);
    }
  });
  const Micros start = steady_now();
  const int result = wait_fds(nullptr, 0, milliseconds(200));
  const Micros waited = steady_now() - start;
  poker.join();
  EXPECT_EQ(result, 0);
  EXPECT_GE(waited, milliseconds(200));
}

TEST_F(PosixSignalsTest, WaitReportsAReadyDescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  pollfd input{ends[0], POLLIN, 0};
  EXPECT_EQ(wait_fds(&input, 1, seconds(30)), 1);
  EXPECT_TRUE(input.revents & POLLIN);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(PosixSignalsTest, WritingToAClosedPipeFailsInsteadOfKilling) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  errno = 0;
  // By default SIGPIPE would end the process here, before write could return EPIPE.
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

}  // namespace
}  // namespace flasher
