/*
 * Turns signals and calls from other threads into a readable pipe, so that a poll can wait for
 * them. SignalWake publishes the pipe's write end in a global; its handler marks the signal and
 * writes a byte, and `take` then tells which signal came. The WakePipe must outlive the
 * SignalWake, whose handler uses only the descriptor's number.
 */
#include "common/posix_wake_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace common {
namespace {

// The handlers' view of the instance that lives: the pipe's write end, and one mark per
// signal number (signal numbers are small on every POSIX system).
constexpr int kMostSignals = 65;
std::atomic<int> g_wake_fd{-1};
volatile std::sig_atomic_t g_came[kMostSignals] = {};

bool known(int signal) {
  return signal > 0 && signal < kMostSignals;
}

extern "C" void on_wake_signal(int signal) {
  // The interrupted code may be about to read errno, which the write below can change.
  const int saved = errno;
  if (known(signal)) g_came[signal] = 1;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_wake_fd.load(), &byte, 1);
  errno = saved;
}

void set_flags(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set up a pipe");
  }
}

}  // namespace

WakePipe::WakePipe() {
  int ends[2];
  if (::pipe(ends) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
  read_ = UniqueFd(ends[0]);
  write_ = UniqueFd(ends[1]);
  set_flags(read_.get());
  set_flags(write_.get());
}

void WakePipe::wake() const noexcept {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(write_.get(), &byte, 1);
}

void WakePipe::drain() const noexcept {
  char bytes[64];
  // Ends on the -1 of an empty non-blocking pipe: 100 waiting bytes take reads of 64, 36 and -1.
  while (::read(read_.get(), bytes, sizeof bytes) > 0) {
  }
}

void set_signal_handler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call must see the interruption
  ::sigaction(signal, &action, nullptr);
}

SignalWake::SignalWake(const WakePipe& pipe, std::initializer_list<int> signals)
    : signals_(signals) {
  // The descriptor is in place before the first handler can run; the destructor undoes the two
  // steps in reverse order.
  g_wake_fd.store(pipe.write_fd());
  for (int signal : signals_) {
    if (known(signal)) g_came[signal] = 0;
    set_signal_handler(signal, on_wake_signal);
  }
}

SignalWake::~SignalWake() {
  for (int signal : signals_) set_signal_handler(signal, SIG_DFL);
  g_wake_fd.store(-1);
}

bool SignalWake::take(int signal) noexcept {
  if (!known(signal) || g_came[signal] == 0) return false;
  g_came[signal] = 0;
  return true;
}

}  // namespace common
