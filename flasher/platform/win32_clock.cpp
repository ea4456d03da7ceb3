/*
 * Turns performance counter ticks into microseconds since construction, and sleeps by waiting on
 * no handles at all, which leaves the time and a stop request to end the wait.
 */
#include "flasher/platform/win32_clock.h"

#include <windows.h>
//
#include <timeapi.h>

#include "flasher/platform/win32_stop.h"

namespace flasher {
namespace {

std::int64_t counter() {
  LARGE_INTEGER value{};
  ::QueryPerformanceCounter(&value);
  return value.QuadPart;
}

std::int64_t counter_frequency() {
  LARGE_INTEGER value{};
  ::QueryPerformanceFrequency(&value);
  return value.QuadPart;
}

// timeBeginPeriod and timeEndPeriod must be given the same value to cancel out.
constexpr UINT kTimerResolutionMs = 1;

}  // namespace

Win32Clock::Win32Clock(const StopToken& stop)
    : stop_(stop), frequency_(counter_frequency()), start_(counter()) {
  ::timeBeginPeriod(kTimerResolutionMs);
}

Win32Clock::~Win32Clock() {
  ::timeEndPeriod(kTimerResolutionMs);
}

Micros Win32Clock::now() {
  const std::int64_t elapsed = counter() - start_;
  // Whole seconds and the rest apart, so that the product never overflows.
  const std::int64_t seconds = elapsed / frequency_;
  const std::int64_t rest = elapsed % frequency_;
  // At 10,000,000 ticks a second, 25,000,000 ticks are 2 s and a rest of 5,000,000, together
  // 2,500,000.
  return Micros(seconds * 1'000'000 + rest * 1'000'000 / frequency_);
}

void Win32Clock::sleep_until(Micros t) {
  // The clock decides, not the wait: one that ends early is followed by another for what is left.
  for (Micros now = this->now(); now < t; now = this->now()) {
    if (wait_handles(nullptr, 0, t - now, stop_) == WaitResult::Stopped) return;
  }
}

}  // namespace flasher
