#include "flasher/platform/posix_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace flasher {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Requests the run may leave unanswered before the last resort.
constexpr std::uint32_t kRequestsBeforeLastResort = 2;

// The wake pipe: made once per process and kept for its lifetime.
int g_wake_read = -1;
int g_wake_write = -1;

// What the signal handlers act on; set by install_stop_signals.
std::atomic<StopToken*> g_signal_token{nullptr};
std::atomic<void (*)() noexcept> g_last_resort{nullptr};
std::atomic<std::uint32_t> g_signal_count{0};

extern "C" void wake_waits(void*) noexcept {
  const char byte = 1;
  // A full pipe is readable already, which is all a wait needs.
  [[maybe_unused]] const ssize_t n = ::write(g_wake_write, &byte, 1);
}

void make_wake_pipe() {
  if (g_wake_read >= 0) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  g_wake_read = ends[0];
  g_wake_write = ends[1];
}

void empty_wake_pipe() {
  char bytes[64];
  while (::read(g_wake_read, bytes, sizeof bytes) > 0) {
  }
}

extern "C" void on_stop_signal(int) {
  const int saved_errno = errno;
  if (StopToken* token = g_signal_token.load()) token->request();
  if (g_signal_count.fetch_add(1) + 1 > kRequestsBeforeLastResort) {
    if (auto last_resort = g_last_resort.load()) last_resort();
    ::_exit(2);
  }
  errno = saved_errno;
}

void set_handler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call must see the interruption
  sigaction(signal, &action, nullptr);
}

Micros monotonic_now() {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

// The moment a wait of `timeout` from now ends (Micros::max() for none).
Micros end_of_wait(Micros timeout) {
  if (timeout < Micros::zero()) return Micros::max();
  const Micros now = monotonic_now();
  return timeout >= Micros::max() - now ? Micros::max() : now + timeout;
}

// The time left until `end`, for ppoll (nullptr for no end).
const timespec* time_left(Micros end, timespec& left) {
  if (end == Micros::max()) return nullptr;
  const Micros rest = std::max(end - monotonic_now(), Micros::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rest);
  left.tv_sec = static_cast<std::time_t>(seconds.count());
  left.tv_nsec = static_cast<long>((rest - seconds).count() * 1000);
  return &left;
}

}  // namespace

void connect_waits(StopToken& token) {
  make_wake_pipe();
  token.set_waker(wake_waits, nullptr);
}

void install_stop_signals(StopToken& token, void (*last_resort)() noexcept) {
  connect_waits(token);
  g_signal_count.store(0);
  g_last_resort.store(last_resort);
  g_signal_token.store(&token);
  for (int signal : kStopSignals) set_handler(signal, on_stop_signal);
  set_handler(SIGPIPE, SIG_IGN);
}

void remove_stop_signals() {
  for (int signal : kStopSignals) set_handler(signal, SIG_DFL);
  g_signal_token.store(nullptr);
  g_last_resort.store(nullptr);
}

int wait_fds(pollfd* fds, nfds_t count, Micros timeout, const StopToken& stop) {
  constexpr nfds_t kMostFds = 7;
  if (count > kMostFds) {
    errno = EINVAL;
    return -1;
  }
  make_wake_pipe();
  const Micros end = end_of_wait(timeout);
  std::array<pollfd, kMostFds + 1> all{};
  for (;;) {
    if (stop.pending()) {
      errno = EINTR;
      return -1;
    }
    std::copy(fds, fds + count, all.begin());
    all[count] = pollfd{g_wake_read, POLLIN, 0};
    timespec left{};
    int ready = ::ppoll(all.data(), count + 1, time_left(end, left), nullptr);
    if (ready < 0) {
      if (errno != EINTR) return -1;
      continue;  // another signal: wait on with the time that is left
    }
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    if (all[count].revents != 0) {
      empty_wake_pipe();
      --ready;
      if (ready == 0) continue;  // look at the token again
    }
    if (ready > 0 || monotonic_now() >= end) return ready;
  }
}

}  // namespace flasher
