// A pipe that turns readable to end a poll: from a signal handler (the self-pipe trick) or
// from another thread. Plain POSIX (pipe, fcntl, sigaction).
#pragma once

#include <initializer_list>
#include <vector>

#include "common/unique_fd.h"

namespace common {

class WakePipe {
 public:
  // Both ends close-on-exec and non-blocking. Throws std::system_error.
  WakePipe();

  // The end to poll for POLLIN.
  int fd() const { return read_.get(); }
  // The end a signal handler writes to.
  int write_fd() const { return write_.get(); }
  // Makes the pipe readable. Async-signal-safe; a full pipe is readable already.
  void wake() const noexcept;
  // Takes every waiting byte, so that the next poll waits again.
  void drain() const noexcept;

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// Signals that wake a pipe. While an instance lives, each of its signals wakes `pipe` and
// is noted, for `take`; the handlers do not restart interrupted calls, so a blocking call
// ends with EINTR. One instance per process at a time; the end gives the signals back to
// their default actions.
class SignalWake {
 public:
  SignalWake(const WakePipe& pipe, std::initializer_list<int> signals);
  SignalWake(const SignalWake&) = delete;
  SignalWake& operator=(const SignalWake&) = delete;
  ~SignalWake();

  // Whether `signal` came since the last look; forgets it.
  static bool take(int signal) noexcept;

 private:
  std::vector<int> signals_;
};

// Sets `handler` for `signal` without SA_RESTART and with no signals blocked meanwhile.
void set_signal_handler(int signal, void (*handler)(int));

}  // namespace common
