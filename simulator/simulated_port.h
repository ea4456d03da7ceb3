// The simulated bootloader behind the flasher's SerialPort interface, in-process:
// for tests on a virtual clock, and as the flasher's built-in target on the real one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "flasher/platform/clock.h"
#include "flasher/platform/line_pacer.h"
#include "flasher/platform/serial_port.h"
#include "flasher/platform/stop.h"
#include "simulator/bootloader.h"
#include "simulator/line_faults.h"
#include "simulator/simulated_line.h"

namespace simulator {

struct SimulatedPortOptions {
  Options target;
  std::vector<LineFault> faults;
  // Bytes take their line time at this rate; 0: at the rate configure() sets when
  // pace_configured, else they cross at once.
  std::uint32_t pace_baud = 0;
  bool pace_configured = false;
  // The host hears everything the bootloader sends this much late (SimulatedLine).
  flasher::Micros echo_delay{0};
  bool keep_log = true;
};

// Every wait on the clock ends at a pending stop request, which the port then takes.
class SimulatedPort : public flasher::SerialPort {
 public:
  SimulatedPort(flasher::Clock& clock, flasher::StopToken& stop, SimulatedPortOptions options = {});

  void configure(std::uint32_t baud) override;
  void write(std::span<const std::uint8_t> bytes) override;
  void drain_output() override;
  // What has crossed to the bootloader stays there, as bytes in a UART would.
  void limit_output(flasher::Micros limit) override { limit_ = limit; }
  void discard_input() override;
  std::optional<std::uint8_t> read_byte(flasher::Micros deadline) override;

  Bootloader& bootloader() { return line_.bootloader(); }
  // Every byte that crossed, either way, with the moment it arrived.
  const std::vector<LineByte>& log() const { return line_.log(); }
  // The rate the last configure() set (0 before the first).
  std::uint32_t configured_baud() const { return configured_baud_; }

 private:
  void set_line_rate(std::uint32_t baud);
  // When the byte handed over now will have crossed; nullopt when it is dropped at the
  // output limit.
  std::optional<flasher::Micros> hand_over_one();
  void sleep_until(flasher::Micros t);

  flasher::Clock& clock_;
  flasher::StopToken& stop_;
  bool pace_configured_;
  flasher::LinePacer pacer_;
  SimulatedLine line_;
  std::uint32_t configured_baud_ = 0;
  flasher::Micros limit_ = flasher::Micros::max();
};

// The flasher's built-in target ("-D"): a default bootloader on an unpaced line.
std::unique_ptr<flasher::SerialPort> make_builtin_port(flasher::Clock& clock,
                                                       flasher::StopToken& stop);

}  // namespace simulator
