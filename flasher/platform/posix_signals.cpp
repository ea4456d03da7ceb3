#include "flasher/platform/posix_signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

namespace flasher {
namespace {

// Set by the handler, read and cleared by the waits. A lock-free atomic is safe to
// touch from a signal handler, and take_stop_request needs its exchange.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The signal mask inside wait_fds: the caller's mask without the stop signals.
bool g_installed = false;
sigset_t g_wait_mask;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_stop_signal(int) {
  g_stop.store(true);
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

void set_handler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait must see the interruption
  sigaction(signal, &action, nullptr);
}

Micros monotonic_now() {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

timespec to_timespec(Micros t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t);
  return timespec{static_cast<std::time_t>(seconds.count()),
                  static_cast<long>((t - seconds).count() * 1000)};
}

// The moment a wait of `timeout` from now ends (Micros::max() for none).
Micros end_of_wait(Micros timeout) {
  if (timeout < Micros::zero()) return Micros::max();
  const Micros now = monotonic_now();
  return timeout >= Micros::max() - now ? Micros::max() : now + timeout;
}

}  // namespace

void install_stop_signals() {
  if (g_installed) return;
  const sigset_t stop_set = stop_signal_set();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_set, &previous);
  g_wait_mask = previous;
  for (int signal : kStopSignals) sigdelset(&g_wait_mask, signal);
  for (int signal : kStopSignals) set_handler(signal, on_stop_signal);
  set_handler(SIGPIPE, SIG_IGN);
  g_installed = true;
}

bool stop_requested() {
  return g_stop.load();
}

bool take_stop_request() {
  return g_stop.exchange(false);
}

void reset_stop_request() {
  g_stop.store(false);
}

int wait_fds(pollfd* fds, nfds_t count, Micros timeout) {
  const Micros end = end_of_wait(timeout);
  for (;;) {
    if (stop_requested()) {
      errno = EINTR;
      return -1;
    }
    timespec limit{};
    if (end != Micros::max()) {
      const Micros now = monotonic_now();
      limit = to_timespec(end > now ? end - now : Micros::zero());
    }
    const int ready = ppoll(fds, count, end == Micros::max() ? nullptr : &limit,
                            g_installed ? &g_wait_mask : nullptr);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

}  // namespace flasher
