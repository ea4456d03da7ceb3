/*
 * Runs PosixClock against real time: its readings, its sleeps, and what signals and stop requests
 * do to a sleep. The fixture connects the stop token to the waits before each test, and helper
 * threads send the signal or the request while the test thread sleeps. Lower time limits are
 * exact, while upper ones are generous so that a busy machine does not fail them.
 */
#include "flasher/platform/posix_clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "flasher/platform/posix_stop.h"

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

class PosixClockTest : public ::testing::Test {
 protected:
  void SetUp() override { connect_waits(stop_); }
  // Declared before the clock because members are initialized in this order and the clock is built
  // from the token.
  StopToken stop_;
  PosixClock clock{stop_};
};

TEST_F(PosixClockTest, CountsFromConstructionAndNeverGoesBack) {
  Micros previous = clock.now();
  EXPECT_GE(previous, Micros::zero());
  EXPECT_LT(previous, std::chrono::seconds(1));
  for (int i = 0; i < 10000; ++i) {
    const Micros now = clock.now();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST_F(PosixClockTest, SleepUntilReturnsNoEarlierThanTheTime) {
  // The negative offset gives a target that has already passed.
  for (Micros ahead : {Micros(-5000), Micros(0), Micros(300), Micros(milliseconds(20)),
                       Micros(milliseconds(60))}) {
    SCOPED_TRACE(ahead.count());
    const Micros target = clock.now() + ahead;
    clock.sleep_until(target);
    EXPECT_GE(clock.now(), target);
  }
}

TEST_F(PosixClockTest, SleepUntilSleepsThroughSignals) {
  catch_sigusr1();
  // The signal is aimed at this thread; one sent to the process could be delivered to the poker
  // instead and interrupt nothing.
  const pthread_t sleeper = pthread_self();
  std::thread poker([sleeper] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  // Five signals about 10 ms apart arrive after roughly 50 ms, well inside this sleep, so
  // returning on any of them would miss the target.
  const Micros target = clock.now() + milliseconds(150);
  clock.sleep_until(target);
  poker.join();
  EXPECT_GE(clock.now(), target);
}

TEST_F(PosixClockTest, SleepUntilEndsAtAStopRequest) {
  std::thread stopper([this] {
    std::this_thread::sleep_for(milliseconds(30));
    stop_.request();
  });
  const Micros start = clock.now();
  // The request comes after about 30 ms, so a sleep that ignored it would overrun the 5 s limit by
  // far.
  clock.sleep_until(start + std::chrono::seconds(20));
  stopper.join();
  EXPECT_LT(clock.now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(stop_.pending());  // left for the run to take
}

}  // namespace
}  // namespace flasher
