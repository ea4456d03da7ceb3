// What a serial port hands to its driver, kept within a small bound of what has left
// the line (LinePacer), so that a driver's kilobyte buffers never hold protocol bytes
// back from their timeouts. The same on every OS: a port supplies three calls of its
// driver (try to write, the output queue where the driver has one, wait).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "flasher/platform/clock.h"
#include "flasher/platform/line_pacer.h"

namespace flasher {

// The OS side of a port's output.
class LineDriver {
 public:
  virtual ~LineDriver() = default;
  // Hands bytes to the driver without waiting: how many it took (fewer when its buffer
  // is full). Throws PortError when the device is gone.
  virtual std::size_t try_write(std::span<const std::uint8_t> bytes) = 0;
  // How many bytes the driver still holds for the line, where it can tell.
  virtual std::optional<std::size_t> output_queue() = 0;
  // Drops what the driver still holds for the line.
  virtual void discard_output() = 0;
  // Waits until `until` (a Clock time), or, with `for_room`, until the driver can take
  // more; true when it can. Throws StopRequest when a stop is requested.
  virtual bool wait(Micros until, bool for_room) = 0;
};

class PacedOutput {
 public:
  // Bytes collected before they go to the driver in one write: three quarters of the
  // most that may be ahead of the line.
  static constexpr std::size_t kBatch = LinePacer::kAheadBytes * 3 / 4;

  PacedOutput(Clock& clock, LineDriver& driver) : clock_(clock), driver_(driver) {}

  // Sets the line rate and forgets what is pending (the port has emptied its buffers).
  void set_baud(std::uint32_t baud);

  // From now on every wait ends at `limit`, where what has not left the line is dropped
  // (here and in the driver); once it has passed, writes are dropped at once.
  // Micros::max() lifts the bound.
  void set_limit(Micros limit) {
    limit_ = limit;
    limit_reached_ = false;
  }
  Micros limit() const { return limit_; }

  // Takes the bytes, handing them to the driver as the line makes room; returns when at
  // most a batch is left pending.
  void write(std::span<const std::uint8_t> bytes);
  // Hands everything over and waits until it has left the line (or the bound passes).
  void drain();
  // The same, but gives up at `limit` too; false when something is left.
  bool finish(Micros limit);

  // For a port that waits for input meanwhile: hands over what is due, never waits.
  void pump();
  // When the next hand-over is due (Micros::max() for none, or when waiting for room).
  Micros next_due() const;
  // The driver took less than offered: the port should wait for room too, and tell.
  bool wants_room() const { return driver_full_ && pending_count_ > 0; }
  void room_available() { driver_full_ = false; }

  const LinePacer& pacer() const { return pacer_; }

 private:
  void note_driver_queue(Micros now);
  std::size_t line_room(Micros now, std::size_t want);
  void write_pending(std::size_t count, Micros now);
  bool hand_over_all(Micros limit);
  bool wait_line_free(Micros limit);
  // At the bound: drops what is pending and what the driver holds; true once it passed.
  bool past_limit(Micros now);

  Clock& clock_;
  LineDriver& driver_;
  LinePacer pacer_;
  std::array<std::uint8_t, kBatch> pending_{};
  std::size_t pending_count_ = 0;
  bool driver_full_ = false;
  Micros limit_ = Micros::max();
  bool limit_reached_ = false;  // what was left at the bound is dropped
};

}  // namespace flasher
