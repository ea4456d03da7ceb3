#include "flasher/platform/posix_stop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "common/posix_wake_pipe.h"

namespace flasher {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Requests the run may leave unanswered before the last resort.
constexpr std::uint32_t kRequestsBeforeLastResort = 2;

// The wake pipe: made at the first need and kept for the process's lifetime (the
// handlers and the wakers of tokens in any thread may write to it at any time).
const common::WakePipe& wake_pipe() {
  static const common::WakePipe* const pipe = new common::WakePipe();
  return *pipe;
}

// What the signal handlers act on; set by install_stop_signals.
std::atomic<StopToken*> g_signal_token{nullptr};
std::atomic<void (*)() noexcept> g_last_resort{nullptr};
std::atomic<std::uint32_t> g_signal_count{0};
// The pipe the tokens' wakers write to, once connect_waits has made it.
std::atomic<const common::WakePipe*> g_wake_pipe{nullptr};

extern "C" void wake_waits(void*) noexcept {
  if (const common::WakePipe* pipe = g_wake_pipe.load()) pipe->wake();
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

Micros monotonic_now() {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

// The moment a wait of `timeout` from now ends (Micros::max() for none).
Micros end_of_wait(Micros timeout) {
  if (timeout < Micros::zero()) return Micros::max();
  const Micros now = monotonic_now();
  return timeout >= Micros::max() - now ? Micros::max() : now + timeout;
}

// One poll of the fds until `end` at most (Micros::max(): no end). poll counts in
// milliseconds, so the part of a wait below one millisecond is slept and followed by a
// single look: pacing keeps its rhythm of microseconds. A signal ends it with -1 (EINTR).
int poll_until(pollfd* fds, nfds_t count, Micros end) {
  if (end == Micros::max()) return ::poll(fds, count, -1);
  const Micros left = std::max(end - monotonic_now(), Micros::zero());
  if (left >= std::chrono::milliseconds(1)) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    return ::poll(fds, count, static_cast<int>(std::min<std::int64_t>(millis, INT_MAX)));
  }
  const int ready = ::poll(fds, count, 0);
  if (ready != 0 || left == Micros::zero()) return ready;
  const timespec rest{0, static_cast<long>(left.count() * 1000)};
  if (::nanosleep(&rest, nullptr) != 0) return -1;
  return ::poll(fds, count, 0);
}

}  // namespace

void connect_waits(StopToken& token) {
  g_wake_pipe.store(&wake_pipe());
  token.set_waker(wake_waits, nullptr);
}

void install_stop_signals(StopToken& token, void (*last_resort)() noexcept) {
  connect_waits(token);
  g_signal_count.store(0);
  g_last_resort.store(last_resort);
  g_signal_token.store(&token);
  for (int signal : kStopSignals) common::set_signal_handler(signal, on_stop_signal);
  common::set_signal_handler(SIGPIPE, SIG_IGN);
}

void remove_stop_signals() {
  for (int signal : kStopSignals) common::set_signal_handler(signal, SIG_DFL);
  g_signal_token.store(nullptr);
  g_last_resort.store(nullptr);
}

int wait_fds(pollfd* fds, nfds_t count, Micros timeout, const StopToken& stop) {
  constexpr nfds_t kMostFds = 7;
  if (count > kMostFds) {
    errno = EINVAL;
    return -1;
  }
  const common::WakePipe& wake = wake_pipe();
  const Micros end = end_of_wait(timeout);
  std::array<pollfd, kMostFds + 1> all{};
  for (;;) {
    if (stop.pending()) {
      errno = EINTR;
      return -1;
    }
    std::copy(fds, fds + count, all.begin());
    all[count] = pollfd{wake.fd(), POLLIN, 0};
    int ready = poll_until(all.data(), count + 1, end);
    if (ready < 0) {
      if (errno != EINTR) return -1;
      continue;  // another signal: wait on with the time that is left
    }
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    if (all[count].revents != 0) {
      wake.drain();
      --ready;
      if (ready == 0) continue;  // look at the token again
    }
    if (ready > 0 || monotonic_now() >= end) return ready;
  }
}

}  // namespace flasher
