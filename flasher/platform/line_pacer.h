// Keeps what a port hands to the OS within a small bound of what has left the line,
// so that a driver's kilobyte buffers never hold protocol bytes back from their
// timeouts. Pure arithmetic on times; the ports do the waiting.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

namespace flasher {

class LinePacer {
 public:
  static constexpr std::size_t kAheadBytes = 64;

  void set_baud(std::uint32_t baud) {
    // 8N1: ten bit times a byte, in nanoseconds to keep low rates exact; rounded up, so
    // that the line is never thought to be free before it is.
    byte_ns_ = baud == 0 ? 0 : (10'000'000'000ull + baud - 1) / baud;
  }
  std::uint64_t byte_ns() const { return byte_ns_; }

  // The moment at which every byte handed over so far has left the line.
  Micros line_free_at() const { return Micros(static_cast<std::int64_t>((free_ns_ + 999) / 1000)); }

  // How many bytes may be handed over at `now` without running more than the bound ahead.
  std::size_t room(Micros now) const {
    std::uint64_t now_ns = static_cast<std::uint64_t>(now.count()) * 1000;
    if (byte_ns_ == 0) return SIZE_MAX;
    std::uint64_t queued_ns = free_ns_ > now_ns ? free_ns_ - now_ns : 0;
    std::uint64_t queued = (queued_ns + byte_ns_ - 1) / byte_ns_;
    return queued >= kAheadBytes ? 0 : kAheadBytes - queued;
  }

  // When `room` will be at least `want` bytes again.
  Micros room_at(std::size_t want) const {
    want = std::min(want, kAheadBytes);
    std::uint64_t t = free_ns_ - std::min(free_ns_, (kAheadBytes - want) * byte_ns_);
    return Micros(static_cast<std::int64_t>((t + 999) / 1000));
  }

  // Records n bytes handed over at `now`.
  void handed_over(Micros now, std::size_t n) {
    std::uint64_t now_ns = static_cast<std::uint64_t>(now.count()) * 1000;
    free_ns_ = std::max(free_ns_, now_ns) + n * byte_ns_;
  }

  // Records what the driver says it still holds (its output-queue count).
  void driver_holds(Micros now, std::size_t n) {
    std::uint64_t now_ns = static_cast<std::uint64_t>(now.count()) * 1000;
    free_ns_ = std::max(free_ns_, now_ns + n * byte_ns_);
  }

 private:
  std::uint64_t byte_ns_ = 0;
  std::uint64_t free_ns_ = 0;
};

}  // namespace flasher
