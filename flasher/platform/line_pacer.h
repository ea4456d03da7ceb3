// Keeps what a port hands to the OS within a small bound of what has left the line,
// so that a driver's kilobyte buffers never hold protocol bytes back from their
// timeouts. Pure arithmetic on times; the ports do the waiting.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "flasher/platform/clock.h"

namespace flasher {

// The time one byte takes on an 8N1 line (ten bit times), in nanoseconds, rounded up so
// that the line is never thought free before it is; 0 for no rate.
inline std::uint64_t byte_time_ns(std::uint32_t baud) {
  return baud == 0 ? 0 : (10'000'000'000ull + baud - 1) / baud;
}

class LinePacer {
 public:
  // The bound: about 6 ms of line time, at least 4 and at most 2048 bytes (6 ms up to
  // about 3 MBaud). Small at low rates (so a reply is not held up behind a queue of bytes
  // already sent); at high rates a bound in time, not in bytes, so that the quarter of
  // it left when the next batch is due (1.5 ms) outlasts a wake-up that an OS timer of
  // 1 ms makes late: at 1 MBaud 64 bytes would leave 160 µs.
  static constexpr std::size_t kAheadBytes = 2048;
  static constexpr std::size_t kMinAheadBytes = 4;
  static constexpr std::uint64_t kAheadNs = 6'000'000;

  // Sets the rate of a line whose driver has just emptied its buffers.
  void set_baud(std::uint32_t baud) {
    unconfirmed_ = 0;
    byte_ns_ = byte_time_ns(baud);
    ahead_ = byte_ns_ == 0
                 ? kAheadBytes
                 : std::clamp<std::size_t>(kAheadNs / byte_ns_, kMinAheadBytes, kAheadBytes);
  }
  // How many bytes may be ahead of the line at this rate.
  std::size_t ahead_bytes() const { return ahead_; }
  // How many bytes to hand over at once: three quarters of the bound.
  std::size_t batch_bytes() const { return std::max<std::size_t>(1, ahead_ * 3 / 4); }
  std::uint64_t byte_ns() const { return byte_ns_; }

  // The moment at which every byte handed over so far has left the line.
  Micros line_free_at() const { return Micros(static_cast<std::int64_t>((free_ns_ + 999) / 1000)); }

  // How many bytes may be handed over at `now` without running more than the bound ahead.
  std::size_t room(Micros now) const {
    std::uint64_t now_ns = static_cast<std::uint64_t>(now.count()) * 1000;
    if (byte_ns_ == 0) return SIZE_MAX;
    std::uint64_t queued_ns = free_ns_ > now_ns ? free_ns_ - now_ns : 0;
    std::uint64_t queued = (queued_ns + byte_ns_ - 1) / byte_ns_;
    return queued >= ahead_ ? 0 : ahead_ - queued;
  }

  // When `room` will be at least `want` bytes again.
  Micros room_at(std::size_t want) const {
    want = std::min(want, ahead_);
    std::uint64_t t = free_ns_ - std::min(free_ns_, (ahead_ - want) * byte_ns_);
    return Micros(static_cast<std::int64_t>((t + 999) / 1000));
  }

  // Records n bytes handed over at `now`.
  void handed_over(Micros now, std::size_t n) {
    std::uint64_t now_ns = static_cast<std::uint64_t>(now.count()) * 1000;
    free_ns_ = std::max(free_ns_, now_ns) + n * byte_ns_;
    unconfirmed_ += n;
  }

  // Records that the driver dropped what it held at `now`: at most the byte on the line
  // is left.
  void dropped(Micros now) {
    std::uint64_t now_ns = static_cast<std::uint64_t>(now.count()) * 1000;
    free_ns_ = std::min(free_ns_, now_ns + byte_ns_);
    unconfirmed_ = 0;
  }

  // Records what the driver says it still holds (its output-queue count), taken as at
  // most what it held at its last count and was given since: some drivers count every
  // transfer in flight at its full size (cdc_acm: 1280 or 10240 bytes for a few), which
  // would hold the line up for seconds.
  void driver_holds(Micros now, std::size_t n) {
    unconfirmed_ = std::min(n, unconfirmed_);
    std::uint64_t now_ns = static_cast<std::uint64_t>(now.count()) * 1000;
    free_ns_ = std::max(free_ns_, now_ns + unconfirmed_ * byte_ns_);
  }

 private:
  std::uint64_t byte_ns_ = 0;
  std::uint64_t free_ns_ = 0;
  std::size_t ahead_ = kAheadBytes;
  std::size_t unconfirmed_ = 0;  // handed over and not yet seen leaving the driver
};

}  // namespace flasher
