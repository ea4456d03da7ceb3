#include "simulator/simulated_port.h"

#include <algorithm>

namespace simulator {

using flasher::Micros;

SimulatedPort::SimulatedPort(flasher::Clock& clock, flasher::StopToken& stop,
                             SimulatedPortOptions options)
    : clock_(clock),
      stop_(stop),
      pace_configured_(options.pace_configured),
      line_(std::move(options.target), std::move(options.faults), options.keep_log) {
  set_line_rate(options.pace_baud);
  line_.set_echo_delay(options.echo_delay);
}

void SimulatedPort::set_line_rate(std::uint32_t baud) {
  pacer_.set_baud(baud);
  line_.set_byte_ns(pacer_.byte_ns());
}

void SimulatedPort::configure(std::uint32_t baud) {
  configured_baud_ = baud;
  if (pace_configured_) set_line_rate(baud);
  discard_input();
}

void SimulatedPort::sleep_until(Micros t) {
  clock_.sleep_until(t);
  stop_.check();
}

std::optional<Micros> SimulatedPort::hand_over_one() {
  if (clock_.now() >= limit_) return std::nullopt;
  if (pacer_.byte_ns() == 0) return clock_.now();
  // As a paced port does: never more than the bound ahead of the line.
  if (pacer_.room(clock_.now()) == 0) {
    const Micros room = pacer_.room_at(1);
    if (room > limit_) {
      sleep_until(limit_);
      return std::nullopt;
    }
    sleep_until(room);
  }
  pacer_.handed_over(clock_.now(), 1);
  return pacer_.line_free_at();
}

void SimulatedPort::write(std::span<const std::uint8_t> bytes) {
  // The bootloader only reacts to what it hears, so each byte can go to it at once,
  // stamped with the moment it will have crossed.
  for (std::uint8_t byte : bytes) {
    const std::optional<Micros> arrival = hand_over_one();
    if (!arrival) return;
    line_.send(byte, *arrival);
  }
}

void SimulatedPort::drain_output() {
  if (pacer_.byte_ns() != 0) sleep_until(std::min(pacer_.line_free_at(), limit_));
}

void SimulatedPort::discard_input() {
  line_.discard_arrived(clock_.now());
}

std::optional<std::uint8_t> SimulatedPort::read_byte(Micros deadline) {
  const Micros now = clock_.now();
  const LineByte* next = line_.next();
  if (next == nullptr || next->time > std::max(now, deadline)) {
    sleep_until(deadline);
    return std::nullopt;
  }
  sleep_until(next->time);
  return line_.take().byte;
}

std::unique_ptr<flasher::SerialPort> make_builtin_port(flasher::Clock& clock,
                                                       flasher::StopToken& stop) {
  SimulatedPortOptions options;
  options.keep_log = false;  // a whole run's bytes would only pile up
  return std::make_unique<SimulatedPort>(clock, stop, std::move(options));
}

}  // namespace simulator
