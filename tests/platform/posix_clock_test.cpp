#include "flasher/platform/posix_clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace flasher {
namespace {

using std::chrono::milliseconds;

extern "C" void ignore_sigusr1_in_clock_test(int) {}

// A SIGUSR1 handler without SA_RESTART, so that the signal interrupts sleeps.
void catch_sigusr1() {
  struct sigaction action {};
  action.sa_handler = ignore_sigusr1_in_clock_test;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

TEST(PosixClockTest, CountsFromConstructionAndNeverGoesBack) {
  PosixClock clock;
  Micros previous = clock.now();
  EXPECT_GE(previous, Micros::zero());
  EXPECT_LT(previous, std::chrono::seconds(1));
  for (int i = 0; i < 10000; ++i) {
    const Micros now = clock.now();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(PosixClockTest, SleepUntilReturnsNoEarlierThanTheTime) {
  PosixClock clock;
  for (Micros ahead : {Micros(-5000), Micros(0), Micros(300), Micros(milliseconds(20)),
                       Micros(milliseconds(60))}) {
    SCOPED_TRACE(ahead.count());
    const Micros target = clock.now() + ahead;
    clock.sleep_until(target);
    EXPECT_GE(clock.now(), target);
  }
}

TEST(PosixClockTest, SleepUntilSleepsThroughSignals) {
  catch_sigusr1();
  PosixClock clock;
  const pthread_t sleeper = pthread_self();
  std::thread poker([sleeper] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const Micros target = clock.now() + milliseconds(150);
  clock.sleep_until(target);
  poker.join();
  EXPECT_GE(clock.now(), target);
}

}  // namespace
}  // namespace flasher
