// An in-process flasher run against the simulated bootloader on the virtual clock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flasher/run.h"
#include "simulator/simulated_port.h"
#include "test_console.h"
#include "simulator/virtual_clock.h"

namespace flasher::testing {

// Hands the run a port that the rig keeps, so that the target can be looked at after
// the run has closed its link.
class BorrowedPort : public SerialPort {
 public:
  explicit BorrowedPort(SerialPort& port) : port_(port) {}
  void configure(std::uint32_t baud) override { port_.configure(baud); }
  void write(std::span<const std::uint8_t> bytes) override { port_.write(bytes); }
  void drain_output() override { port_.drain_output(); }
  void discard_input() override { port_.discard_input(); }
  std::optional<std::uint8_t> read_byte(Micros deadline) override {
    return port_.read_byte(deadline);
  }

 private:
  SerialPort& port_;
};

struct Rig {
  simulator::VirtualClock clock;
  TestConsole console{clock};
  simulator::SimulatedPortOptions options;
  std::unique_ptr<simulator::SimulatedPort> port;
  std::vector<std::uint16_t> opened_bases;
  std::string program_path = "/nonexistent/dir/flasher";

  int run(const std::vector<std::string>& words) {
    port = std::make_unique<simulator::SimulatedPort>(clock, options);
    Platform platform{clock, console,
                      [this](std::uint16_t base) -> std::unique_ptr<SerialPort> {
                        opened_bases.push_back(base);
                        return std::make_unique<BorrowedPort>(*port);
                      },
                      program_path};
    Args args{program_path};
    args.insert(args.end(), words.begin(), words.end());
    return run_flasher(args, platform);
  }

  std::vector<std::uint8_t> sent() const {
    return simulator::bytes_of(port->log(), simulator::Direction::ToTarget);
  }
  const simulator::Bootloader& target() const { return port->bootloader(); }
  const std::string& output() const { return console.output(); }
};

inline const std::vector<std::uint8_t> kLeaveSequence = {0xA5, 0x80, 0xA5, 0xA5, 0xA5, 0x05};

inline bool ends_with(const std::vector<std::uint8_t>& bytes,
                      const std::vector<std::uint8_t>& tail) {
  return bytes.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

}  // namespace flasher::testing
