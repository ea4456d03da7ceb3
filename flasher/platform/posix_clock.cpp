#include "flasher/platform/posix_clock.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace flasher {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Keeps the nanosecond arithmetic in range; nobody waits a century.
constexpr Micros kLongestSleep = std::chrono::hours(24 * 365 * 100);

std::int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * kNsPerSecond + t.tv_nsec;
}

}  // namespace

PosixClock::PosixClock() : start_ns_(monotonic_ns()) {}

Micros PosixClock::now() {
  return Micros((monotonic_ns() - start_ns_) / 1000);
}

void PosixClock::sleep_until(Micros t) {
  if (t <= Micros::zero()) return;
  t = std::min(t, kLongestSleep);
  const std::int64_t wake_ns = start_ns_ + t.count() * 1000;
  const timespec wake{static_cast<time_t>(wake_ns / kNsPerSecond),
                      static_cast<long>(wake_ns % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
}

}  // namespace flasher
