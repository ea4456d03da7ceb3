/*
 * Reads CLOCK_MONOTONIC as microseconds since construction and sleeps by waiting in wait_fds on no
 * descriptors, so that a stop request ends the sleep.
 */
#include "flasher/platform/posix_clock.h"

#include <time.h>

#include "flasher/platform/posix_stop.h"

namespace flasher {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * kNsPerSecond + t.tv_nsec;
}

}  // namespace

PosixClock::PosixClock(const StopToken& stop) : stop_(stop), start_ns_(monotonic_ns()) {}

Micros PosixClock::now() {
  // The division drops what is below a microsecond: 1,999 ns reads as 1.
  return Micros((monotonic_ns() - start_ns_) / 1000);
}

void PosixClock::sleep_until(Micros t) {
  for (Micros now = this->now(); now < t; now = this->now()) {
    if (wait_fds(nullptr, 0, t - now, stop_) < 0) return;  // a stop request
  }
}

}  // namespace flasher
