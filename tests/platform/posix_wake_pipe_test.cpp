#include "common/posix_wake_pipe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

namespace common {
namespace {

bool readable(const WakePipe& pipe) {
  pollfd fd{pipe.fd(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);
}

TEST(WakePipeTest, WakeMakesItReadableUntilDrained) {
  const WakePipe pipe;
  EXPECT_FALSE(readable(pipe));
  for (int i = 0; i < 100'000; ++i) pipe.wake();  // far more than a pipe holds: never blocks
  EXPECT_TRUE(readable(pipe));
  pipe.drain();
  EXPECT_FALSE(readable(pipe));
}

// Each signal wakes the pipe and is told apart from the others, once; when the instance
// ends, the signals have their default actions again.
TEST(WakePipeTest, SignalsWakeThePipeAndAreTakenOnce) {
  const WakePipe pipe;
  {
    const SignalWake wake(pipe, {SIGUSR1, SIGUSR2});
    ::raise(SIGUSR2);
    EXPECT_TRUE(readable(pipe));
    EXPECT_FALSE(SignalWake::take(SIGUSR1));
    EXPECT_TRUE(SignalWake::take(SIGUSR2));
    EXPECT_FALSE(SignalWake::take(SIGUSR2));
    pipe.drain();
    ::raise(SIGUSR1);
    EXPECT_TRUE(readable(pipe));
    EXPECT_TRUE(SignalWake::take(SIGUSR1));
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace common
