// An in-process flasher run against the simulated bootloader on the virtual clock.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "flasher/run.h"
#include "memory_file.h"
#include "simulator/simulated_port.h"
#include "simulator/virtual_clock.h"
#include "test_console.h"

namespace flasher::testing {

// Hands the run a port that the rig keeps, so that the target can be looked at after
// the run has closed its link.
class BorrowedPort : public SerialPort {
 public:
  explicit BorrowedPort(SerialPort& port) : port_(port) {}
  void configure(std::uint32_t baud) override { port_.configure(baud); }
  void write(std::span<const std::uint8_t> bytes) override { port_.write(bytes); }
  void drain_output() override { port_.drain_output(); }
  void limit_output(Micros limit) override { port_.limit_output(limit); }
  void discard_input() override { port_.discard_input(); }
  std::optional<std::uint8_t> read_byte(Micros deadline) override {
    return port_.read_byte(deadline);
  }

 private:
  SerialPort& port_;
};

// A port whose writes take some time of the processor, as the built-in target's do on
// the real clock: time passes even where the port never waits.
class BusyPort : public BorrowedPort {
 public:
  BusyPort(SerialPort& port, simulator::VirtualClock& clock, Micros per_write)
      : BorrowedPort(port), clock_(clock), per_write_(per_write) {}
  void write(std::span<const std::uint8_t> bytes) override {
    clock_.advance(per_write_);
    if (++writes_ > 10'000'000) throw std::runtime_error("the run does not end");
    BorrowedPort::write(bytes);
  }

 private:
  simulator::VirtualClock& clock_;
  Micros per_write_;
  std::uint64_t writes_ = 0;
};

struct Rig {
  simulator::VirtualClock clock;
  TestConsole console{clock};
  StopToken stop;
  simulator::SimulatedPortOptions options;
  std::unique_ptr<simulator::SimulatedPort> port;
  std::vector<int> opened_ports;  // COM numbers, kBuiltinTarget for "-D"
  std::string program_path = "/nonexistent/dir/flasher";
  // Processor time each write takes, for an unpaced port that never waits.
  Micros busy_writes{0};
  // False: the port does not see stop requests, so only the run's own checks can.
  bool port_sees_stop = true;
  StopToken unseen_stop;

  // A stop request (Ctrl-C, say) at time t.
  void stop_at(Micros t) {
    clock.at(t, [this] { stop.request(); });
  }

  int run(const std::vector<std::string>& words) {
    port = std::make_unique<simulator::SimulatedPort>(clock, port_sees_stop ? stop : unseen_stop,
                                                      options);
    Platform platform{clock,
                      console,
                      stop,
                      [this](int com_number) -> std::unique_ptr<SerialPort> {
                        opened_ports.push_back(com_number);
                        if (busy_writes > Micros::zero())
                          return std::make_unique<BusyPort>(*port, clock, busy_writes);
                        return std::make_unique<BorrowedPort>(*port);
                      },
                      regular_file_opener(),
                      program_path,
                      [] { return std::string("COM1 = /dev/ttyTEST (test)\n"); }};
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

// The parts of a run for a test that makes its own port (a ScriptPort, say).
struct Bench {
  simulator::VirtualClock clock;
  TestConsole console{clock};
  StopToken stop;

  Platform platform(PortOpener open_port) {
    return Platform{
        clock, console, stop, std::move(open_port), regular_file_opener(), "/x/flasher", [] {
          return std::string();
        }};
  }
  int run(PortOpener open_port, const Args& args) {
    Platform p = platform(std::move(open_port));
    return run_flasher(args, p);
  }
};

inline const std::vector<std::uint8_t> kLeaveSequence = {0xA5, 0x80, 0xA5, 0xA5, 0xA5, 0x05};

inline bool ends_with(const std::vector<std::uint8_t>& bytes,
                      const std::vector<std::uint8_t>& tail) {
  return bytes.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

}  // namespace flasher::testing
