/*
 * Passes each host byte through the faulty line to the bootloader and times what comes back. send
 * hands every byte that gets through to the bootloader, answer gives each reply its moment of
 * arrival, and queue sorts it into pending_, from which the host's side takes or discards bytes.
 */
#include "simulator/simulated_line.h"

#include <algorithm>

namespace simulator {

using flasher::Micros;

namespace {

// A negative time counts as 0, since the result is unsigned.
std::uint64_t to_ns(Micros t) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(t.count(), 0)) * 1000;
}
Micros from_ns(std::uint64_t ns) {
  return Micros(static_cast<std::int64_t>(ns / 1000));
}

}  // namespace

std::vector<std::uint8_t> bytes_of(const std::vector<LineByte>& log, Direction direction) {
  std::vector<std::uint8_t> bytes;
  for (const LineByte& entry : log) {
    if (entry.direction == direction) bytes.push_back(entry.byte);
  }
  return bytes;
}

SimulatedLine::SimulatedLine(Options options, std::vector<LineFault> faults, bool keep_log)
    : bootloader_(std::move(options)), line_(std::move(faults)), keep_log_(keep_log) {}

void SimulatedLine::send(std::uint8_t byte, Micros arrival) {
  arrived_.clear();
  line_.pass(Direction::ToTarget, byte, arrived_);
  for (std::uint8_t heard : arrived_) {
    if (keep_log_) log_.push_back(LineByte{Direction::ToTarget, heard, arrival});
    replies_.clear();
    bootloader_.hear(heard, replies_);
    for (const Reply& reply : replies_) answer(reply, arrival);
  }
}

void SimulatedLine::answer(const Reply& reply, Micros heard_at) {
  carried_.clear();
  line_.pass(Direction::FromTarget, reply.byte, carried_);
  for (std::uint8_t byte : carried_) {
    if (reply.echo) {
      // The host's own byte, heard as it crosses: it takes no time of the line back.
      queue(LineByte{Direction::FromTarget, byte, heard_at, true});
      continue;
    }
    const std::uint64_t start = std::max(back_free_ns_, to_ns(heard_at + reply.delay));
    // Kept in nanoseconds so that fractions are not lost: with 86805 ns a byte, two bytes from 0
    // arrive at 86 and 173 us, not 172.
    back_free_ns_ = start + byte_ns_;
    queue(LineByte{Direction::FromTarget, byte, from_ns(back_free_ns_)});
  }
}

void SimulatedLine::queue(LineByte byte) {
  byte.time += echo_delay_;
  auto later = [](const LineByte& a, const LineByte& b) { return a.time < b.time; };
  // An echo can arrive before answers queued earlier, so appending would break the order;
  // upper_bound keeps bytes of equal time in the order they were queued.
  pending_.insert(std::upper_bound(pending_.begin(), pending_.end(), byte, later), byte);
  if (keep_log_) log_.push_back(byte);
}

// Needs a waiting byte: next() must not be nullptr.
LineByte SimulatedLine::take() {
  LineByte byte = pending_.front();
  pending_.pop_front();
  return byte;
}

void SimulatedLine::discard_arrived(Micros t) {
  while (!pending_.empty() && pending_.front().time <= t) pending_.pop_front();
}

}  // namespace simulator
