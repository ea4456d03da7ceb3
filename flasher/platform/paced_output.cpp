#include "flasher/platform/paced_output.h"

#include <algorithm>

namespace flasher {

void PacedOutput::set_baud(std::uint32_t baud) {
  pacer_.set_baud(baud);
  pending_count_ = 0;
  driver_full_ = false;
}

void PacedOutput::write(std::span<const std::uint8_t> bytes) {
  if (limit_ != Micros::max() && past_limit(clock_.now())) return;
  while (!bytes.empty()) {
    const std::size_t count = std::min(bytes.size(), pending_.size() - pending_count_);
    std::copy_n(bytes.begin(), count, pending_.begin() + pending_count_);
    pending_count_ += count;
    bytes = bytes.subspan(count);
    // Never more than a batch waits here, so little is held back at low rates either.
    if (pending_count_ >= std::min(pending_.size(), pacer_.batch_bytes()) &&
        !hand_over_all(Micros::max())) {
      return;  // the bound has passed: the rest is dropped too
    }
  }
}

void PacedOutput::drain() {
  hand_over_all(Micros::max());
  wait_line_free(Micros::max());
}

bool PacedOutput::finish(Micros limit) {
  return hand_over_all(limit) && wait_line_free(limit);
}

bool PacedOutput::past_limit(Micros now) {
  if (now < limit_) return false;
  if (!limit_reached_) {
    limit_reached_ = true;
    pending_count_ = 0;
    driver_full_ = false;
    driver_.discard_output();
    pacer_.dropped(now);
  }
  return true;
}

// Where the driver counts its output queue, a count beyond the time estimate means the
// line is slower than thought (a USB adapter's latency, say).
void PacedOutput::note_driver_queue(Micros now) {
  const std::optional<std::size_t> queued = driver_.output_queue();
  if (queued) pacer_.driver_holds(now, *queued);
}

// What the driver may take at `now` without the line falling more than the pacer's
// bound behind; the driver is asked only when the time estimate leaves room for `want`.
std::size_t PacedOutput::line_room(Micros now, std::size_t want) {
  if (pacer_.room(now) < want) return 0;
  note_driver_queue(now);
  return pacer_.room(now);
}

void PacedOutput::write_pending(std::size_t count, Micros now) {
  const std::size_t taken = driver_.try_write(std::span(pending_.data(), count));
  driver_full_ = taken < count;
  pacer_.handed_over(now, taken);
  std::copy(pending_.begin() + taken, pending_.begin() + pending_count_, pending_.begin());
  pending_count_ -= taken;
}

// Hands over what is pending once the line is down to its last few bytes (or idle), so
// that a busy line gets few large writes and never runs dry while the caller keeps
// coming back.
void PacedOutput::pump() {
  if (pending_count_ == 0 || driver_full_) return;
  const Micros now = clock_.now();
  if (past_limit(now)) return;
  const std::size_t batch = pacer_.batch_bytes();
  const std::size_t room = line_room(now, batch);
  if (room >= batch) write_pending(std::min(room, pending_count_), now);
}

Micros PacedOutput::next_due() const {
  if (pending_count_ == 0 || driver_full_) return Micros::max();
  return pacer_.room_at(pacer_.batch_bytes());
}

bool PacedOutput::hand_over_all(Micros limit) {
  limit = std::min(limit, limit_);
  for (;;) {
    pump();
    if (pending_count_ == 0) return true;
    if (clock_.now() >= limit) {
      past_limit(clock_.now());
      return false;
    }
    if (driver_full_) {
      if (driver_.wait(limit, true)) driver_full_ = false;
    } else {
      driver_.wait(std::min(limit, next_due()), false);
    }
  }
}

bool PacedOutput::wait_line_free(Micros limit) {
  limit = std::min(limit, limit_);
  for (;;) {
    const Micros now = clock_.now();
    if (now >= pacer_.line_free_at()) {
      note_driver_queue(now);
      if (now >= pacer_.line_free_at()) return true;
    }
    if (now >= limit) {
      past_limit(now);
      return false;
    }
    driver_.wait(std::min(limit, pacer_.line_free_at()), false);
  }
}

}  // namespace flasher
