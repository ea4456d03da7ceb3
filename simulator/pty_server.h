// The simulated bootloader on a terminal: a pseudo-terminal whose slave the flasher
// opens as its serial port, or a real serial device. Bytes read from the terminal cross
// the simulated line to the bootloader, and its answers are written back when they
// have crossed the other way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "simulator/bootloader.h"
#include "simulator/line_faults.h"
#include "simulator/simulated_line.h"

namespace simulator {

struct ServerOptions {
  Options target;
  std::vector<LineFault> faults;
  std::string device;             // serve this terminal instead of a new pty
  std::string link;               // a symlink to the pty's slave
  std::uint32_t baud = 0;         // pace the line at this rate
  bool pace = false;              // pace at the rate the other end has set
  std::uint32_t expect_baud = 0;  // report when the other end set another rate
  flasher::Micros echo_delay{0};  // everything the bootloader sends arrives this much late
  std::string flash_in;           // initial flash content
  std::string flash_out;          // the flash, written at every CMD_START
  std::string stats;              // counters, written at every CMD_START and at the end
  std::uint32_t exit_after_runs = 0;
};

class PtyServer {
 public:
  // Opens the terminal and loads the flash; throws std::runtime_error.
  explicit PtyServer(ServerOptions options);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // The path the flasher opens: the pty's slave or the device.
  const std::string& path() const { return path_; }

  // Serves until `stop_fd` turns readable or the requested runs are over; writes the
  // counters at the end. Throws std::runtime_error when the terminal fails.
  void serve(int stop_fd);

  const Bootloader& bootloader() const { return line_.bootloader(); }

 private:
  using Clock = std::chrono::steady_clock;

  void open_pty();
  void open_device();
  void make_link();
  void load_flash();
  flasher::Micros now() const;
  bool wait(int stop_fd);
  void read_input();
  void follow_line_rate();
  void hear(std::uint8_t byte, flasher::Micros read_at);
  void run_finished();
  void move_due_output();
  void write_output();
  void write_stats() const;
  bool finished() const;
  void wait_for_client_to_close();

  ServerOptions options_;
  SimulatedLine line_;
  common::UniqueFd terminal_;
  common::UniqueFd own_slave_;  // keeps the pty up while no client has it open
  std::string path_;
  Clock::time_point start_ = Clock::now();
  std::uint64_t last_arrival_ns_ = 0;
  std::optional<std::uint32_t> line_rate_;
  std::uint32_t reported_rate_ = 0;
  bool rate_mismatch_ = false;
  std::uint32_t runs_seen_ = 0;
  std::vector<std::uint8_t> output_;  // due bytes the terminal has not taken yet
};

}  // namespace simulator
