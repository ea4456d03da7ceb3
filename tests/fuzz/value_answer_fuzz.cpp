// Feeds arbitrary answer bytes, at arbitrary moments, to the value-answer reader: it must
// end with a value of at most three bytes, -1 or -2, and never wait on without bytes.
#include <cstdlib>
#include <deque>

#include "flasher/device_info.h"
#include "simulator/virtual_clock.h"

namespace {

// Answers from the fuzz input: each byte comes after a gap of (its low 3 bits) ticks of
// the preceding input byte, so that some answers time out and some do not.
class FuzzPort : public flasher::SerialPort {
 public:
  FuzzPort(simulator::VirtualClock& clock, const std::uint8_t* data, std::size_t size)
      : clock_(clock) {
    flasher::Micros at(0);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      at += flasher::start_of_tick(data[i] & 7);
      bytes_.push_back({at, data[i + 1]});
    }
  }
  void configure(std::uint32_t) override {}
  void write(std::span<const std::uint8_t>) override {}
  void drain_output() override {}
  void limit_output(flasher::Micros) override {}  // writes never wait here
  void discard_input() override {}
  std::optional<std::uint8_t> read_byte(flasher::Micros deadline) override {
    if (!bytes_.empty() && bytes_.front().first <= std::max(clock_.now(), deadline)) {
      clock_.sleep_until(bytes_.front().first);
      const std::uint8_t byte = bytes_.front().second;
      bytes_.pop_front();
      return byte;
    }
    clock_.sleep_until(deadline);
    return std::nullopt;
  }

 private:
  simulator::VirtualClock& clock_;
  std::deque<std::pair<flasher::Micros, std::uint8_t>> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  simulator::VirtualClock clock;
  flasher::StopToken stop;
  flasher::SerialLink link(clock, stop,
                           [&](int) { return std::make_unique<FuzzPort>(clock, data, size); });
  link.uart_init();
  const std::int32_t value = flasher::read_value_answer(link);
  if (value < -2 || value > 0xFFFFFF) std::abort();
  return 0;
}
