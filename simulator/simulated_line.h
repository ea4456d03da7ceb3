// The line between a host and the simulated bootloader, with its faults and its
// timing: a byte the host sends is heard by the bootloader once it has crossed, and
// each answer byte waits for its delay and for the line back to be free, then takes
// one line time to cross. The in-process port and the pty tool both sit on it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "flasher/platform/clock.h"
#include "simulator/bootloader.h"
#include "simulator/line_faults.h"

namespace simulator {

// A byte as it arrives at one end of the line.
struct LineByte {
  Direction direction = Direction::ToTarget;
  std::uint8_t byte = 0;
  flasher::Micros time{0};  // the moment it has arrived
  bool echo = false;        // a one-wire echo of the host's own byte
};

// The bytes of one direction, in the order they arrived.
std::vector<std::uint8_t> bytes_of(const std::vector<LineByte>& log, Direction direction);

class SimulatedLine {
 public:
  SimulatedLine(Options options, std::vector<LineFault> faults, bool keep_log);

  // The time one byte takes on the line (8N1), in nanoseconds; 0 for an unpaced line.
  void set_byte_ns(std::uint64_t byte_ns) { byte_ns_ = byte_ns; }
  std::uint64_t byte_ns() const { return byte_ns_; }
  // Everything the bootloader sends, echoes and answers alike, reaches the host this much
  // later, as through a USB adapter that hands received bytes on in packets; answers never
  // overtake echoes.
  void set_echo_delay(flasher::Micros delay) { echo_delay_ = delay; }

  // A byte from the host that has crossed the line at `arrival`.
  void send(std::uint8_t byte, flasher::Micros arrival);

  // The earliest answer byte on its way to the host, or nullptr.
  const LineByte* next() const { return pending_.empty() ? nullptr : &pending_.front(); }
  LineByte take();
  // Drops the answer bytes that have arrived by `t`.
  void discard_arrived(flasher::Micros t);

  Bootloader& bootloader() { return bootloader_; }
  const Bootloader& bootloader() const { return bootloader_; }
  // Every byte that arrived at either end, when the log is kept.
  const std::vector<LineByte>& log() const { return log_; }

 private:
  void answer(const Reply& reply, flasher::Micros heard_at);
  void queue(LineByte byte);

  Bootloader bootloader_;
  FaultyLine line_;
  bool keep_log_;
  std::uint64_t byte_ns_ = 0;
  std::uint64_t back_free_ns_ = 0;  // when the line back to the host is free again
  flasher::Micros echo_delay_{0};
  std::deque<LineByte> pending_;  // in order of arrival
  std::vector<LineByte> log_;
  std::vector<Reply> replies_;
  std::vector<std::uint8_t> arrived_;  // reused for every byte, as carried_ is
  std::vector<std::uint8_t> carried_;
};

}  // namespace simulator
