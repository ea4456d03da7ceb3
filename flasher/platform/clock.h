// The flasher's time base: a monotonic clock in microseconds since the flasher
// started, and the 18.2 Hz tick count that every protocol timeout is given in.
#pragma once

#include <chrono>
#include <cstdint>

namespace flasher {

using Micros = std::chrono::microseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since the clock was made; never goes back.
  virtual Micros now() = 0;
  // Blocks until now() >= t (a virtual clock jumps there). A clock of the OS returns
  // early when a stop request is pending.
  virtual void sleep_until(Micros t) = 0;
};

// The PC's timer: 18.2 ticks per second, so tick k starts at k / 18.2 s.
inline constexpr double kTicksPerSecond = 18.2;
inline constexpr std::int64_t kTicksPer10Seconds = 182;
inline constexpr std::int64_t kMicrosPer10Seconds = 10'000'000;

// The tick count at time t (32 bits, as the PC's timer count).
inline std::uint32_t ticks_at(Micros t) {
  return static_cast<std::uint32_t>(t.count() * kTicksPer10Seconds / kMicrosPer10Seconds);
}

// The first moment at which the tick count reads `tick` (counting from the clock's start,
// with 64 bits so that waits across the 32-bit wrap still come out right).
inline Micros start_of_tick(std::uint64_t tick) {
  return Micros(static_cast<std::int64_t>((tick * kMicrosPer10Seconds + kTicksPer10Seconds - 1) /
                                          kTicksPer10Seconds));
}

inline std::uint32_t ticks(Clock& clock) {
  return ticks_at(clock.now());
}

}  // namespace flasher
