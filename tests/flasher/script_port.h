// A serial port for unit tests: answers come from a script of (time, byte) pairs on
// the virtual clock, and everything written is recorded.
#pragma once

#include <deque>
#include <vector>

#include "flasher/platform/serial_port.h"
#include "flasher/serial_link.h"
#include "simulator/virtual_clock.h"

namespace flasher::testing {

class ScriptPort : public SerialPort {
 public:
  explicit ScriptPort(simulator::VirtualClock& clock) : clock_(clock) {}

  // A byte that is there from time `at` on.
  void answer_at(Micros at, std::uint8_t byte) { script_.push_back({at, byte}); }
  void answer_now(std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) answer_at(clock_.now(), b);
  }

  void configure(std::uint32_t baud) override { baud_ = baud; }
  // Each byte takes its line time at 115200 baud, so that waking loops move the clock.
  void write(std::span<const std::uint8_t> bytes) override {
    if (clock_.now() >= limit_) return;  // dropped at the output limit
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    if (written_.size() > (1u << 22)) throw std::runtime_error("runaway sender");
    clock_.advance(Micros(87) * static_cast<long>(bytes.size()));
  }
  void drain_output() override {}
  void limit_output(Micros limit) override { limit_ = limit; }
  void discard_input() override {
    while (!script_.empty() && script_.front().at <= clock_.now()) script_.pop_front();
  }
  std::optional<std::uint8_t> read_byte(Micros deadline) override {
    ++looks_;
    if (!script_.empty() && script_.front().at <= std::max(clock_.now(), deadline)) {
      if (script_.front().at > clock_.now()) clock_.sleep_until(script_.front().at);
      const std::uint8_t byte = script_.front().byte;
      script_.pop_front();
      return byte;
    }
    if (deadline > clock_.now()) clock_.sleep_until(deadline);
    return std::nullopt;
  }

  const std::vector<std::uint8_t>& written() const { return written_; }
  std::uint32_t baud() const { return baud_; }
  int looks() const { return looks_; }

 private:
  struct Timed {
    Micros at;
    std::uint8_t byte;
  };
  simulator::VirtualClock& clock_;
  std::deque<Timed> script_;
  std::vector<std::uint8_t> written_;
  std::uint32_t baud_ = 0;
  int looks_ = 0;
  Micros limit_ = Micros::max();
};

// A link whose port is a ScriptPort owned by the test.
struct ScriptLink {
  simulator::VirtualClock clock;
  StopToken stop;
  ScriptPort* port = nullptr;
  SerialLink link{clock, stop, [this](int) {
                    auto p = std::make_unique<ScriptPort>(clock);
                    port = p.get();
                    return p;
                  }};
  ScriptLink() { link.uart_init(); }
};

}  // namespace flasher::testing
