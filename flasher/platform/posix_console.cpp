#include "flasher/platform/posix_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "flasher/platform/posix_stop.h"

namespace flasher {
namespace {

// The terminal settings to bring back when the process ends without the destructor
// (std::exit, a fatal signal). Only plain data, so a signal handler may use it.
struct SavedTerminal {
  std::atomic<bool> armed{false};
  int fd = -1;
  termios mode{};
};
SavedTerminal g_saved;
static_assert(std::atomic<bool>::is_always_lock_free);

// Signals whose default action ends the process and would leave the terminal raw.
constexpr int kFatalSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGABRT,
                                 SIGSEGV, SIGBUS,  SIGFPE, SIGILL};

void restore_saved_terminal() {
  if (!g_saved.armed.exchange(false)) return;
  while (tcsetattr(g_saved.fd, TCSANOW, &g_saved.mode) != 0 && errno == EINTR) {
  }
}

extern "C" void restore_at_exit() {
  restore_saved_terminal();
}

// Restores the terminal, then lets the signal end the process as it would have.
extern "C" void restore_and_die(int signal) {
  restore_saved_terminal();
  raise(signal);
}

// Takes over only signals that nobody handles yet (the stop signals usually are).
void restore_on_fatal_signals() {
  for (int signal : kFatalSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = restore_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(signal, &action, nullptr);
  }
}

void arm_emergency_restore(int fd, const termios& mode) {
  static const bool registered = [] {
    std::atexit(restore_at_exit);
    restore_on_fatal_signals();
    return true;
  }();
  (void)registered;
  g_saved.fd = fd;
  g_saved.mode = mode;
  g_saved.armed.store(true);
}

// Changing the controlling terminal from a background job would stop the process.
bool in_background(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  return foreground >= 0 && foreground != getpgrp();
}

Micros steady_now() {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

// A pipe that reports room takes this much without blocking (POSIX's PIPE_BUF is at
// least 512); a terminal takes at least a few hundred bytes.
constexpr std::size_t kPiece = 256;

}  // namespace

void restore_terminal_now() noexcept {
  restore_saved_terminal();
}

KeyboardMode::KeyboardMode(int fd) : fd_(fd) {
  if (!isatty(fd_) || in_background(fd_) || tcgetattr(fd_, &saved_) != 0) return;
  termios keys = saved_;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  arm_emergency_restore(fd_, saved_);
  active_ = tcsetattr(fd_, TCSANOW, &keys) == 0;
  if (!active_) g_saved.armed.store(false);
}

KeyboardMode::~KeyboardMode() {
  if (active_) restore_saved_terminal();
}

PosixConsole::PosixConsole(const StopToken& stop, int input_fd, int output_fd)
    : stop_(stop),
      input_(input_fd),
      output_(output_fd),
      keyboard_(input_fd),
      terminal_(::isatty(output_fd) == 1) {
  // A closed stdin is an input that has ended.
  input_ended_ = fcntl(input_, F_GETFD) < 0;
}

void PosixConsole::write(std::string_view text) {
  while (!text.empty()) {
    if (stop_.requested() && give_up_ == Micros::max()) give_up_ = steady_now() + kStopGrace;
    if (!wait_for_room(give_up_)) return;
    const ssize_t written = ::write(output_, text.data(), std::min(text.size(), kPiece));
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
      return;  // a closed pipe or terminal: nobody is reading
    }
  }
}

// True when the output can take a piece. Until a stop is requested it waits as long as
// that takes; afterwards only until `give_up` (one grace for all the writes that
// follow). False when the output is gone or the time ran out.
bool PosixConsole::wait_for_room(Micros give_up) {
  pollfd output{output_, POLLOUT, 0};
  int ready = 0;
  if (give_up == Micros::max()) {
    ready = wait_fds(&output, 1, kNoTimeout, stop_);
    // A stop request came meanwhile: look again, with the grace.
    if (ready < 0 && errno == EINTR) {
      give_up_ = steady_now() + kStopGrace;
      return wait_for_room(give_up_);
    }
  } else {
    const Micros left = std::max(give_up - steady_now(), Micros::zero());
    ready = ::poll(&output, 1, static_cast<int>((left.count() + 999) / 1000));
  }
  return ready > 0 && (output.revents & (POLLERR | POLLNVAL)) == 0;
}

bool PosixConsole::key_pressed() {
  if (next_key_ < 0 && !input_ended_) look_for_key(Micros::zero());
  return next_key_ >= 0;
}

int PosixConsole::read_key() {
  while (next_key_ < 0 && !input_ended_) {
    if (!look_for_key(kNoTimeout)) return -1;
  }
  const int key = next_key_;
  next_key_ = -1;
  return key;
}

// Takes one byte of input when some comes within `timeout`; false when a stop request
// ended the wait.
bool PosixConsole::look_for_key(Micros timeout) {
  pollfd input{input_, POLLIN, 0};
  const int ready = wait_fds(&input, 1, timeout, stop_);
  if (ready < 0) {
    if (errno == EINTR) return false;
    input_ended_ = true;
  } else if (input.revents & POLLNVAL) {
    input_ended_ = true;
  } else if (ready > 0) {
    read_one();  // data, end of input or an error: the read tells which
  }
  return true;
}

void PosixConsole::read_one() {
  unsigned char key = 0;
  const ssize_t count = ::read(input_, &key, 1);
  if (count == 1) {
    next_key_ = key;
  } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
    input_ended_ = true;
  }
}

}  // namespace flasher
