// simchip: an AVR chip in simavr, its UART on a pseudo-terminal, run in real time so
// that a real host program (the flasher, or any other) can talk to its firmware over the
// line as over a serial adapter. See chip_options.cpp for the command line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common/posix_wake_pipe.h"
#include "simulator/simchip/avr_chip.h"
#include "simulator/simchip/chip_options.h"
#include "simulator/simchip/uart_bridge.h"

namespace simchip {

namespace {

using Clock = std::chrono::steady_clock;

// Instructions between looks at the host, the clock and the signals (about 60 µs).
constexpr std::size_t kSlice = 1000;
// How far the chip may run ahead of the wall clock before the loop waits.
constexpr std::int64_t kAheadNs = 300'000;
// How far behind the wall clock the chip may fall before it says so when it ends: its
// timing is then no longer a real chip's (a busy machine).
constexpr double kLagToTellMs = 10;

// Waits until `fd` (when there is one) is readable, a signal came or `timeout` passed.
void wait_for(int fd, const common::WakePipe& wake, std::chrono::nanoseconds timeout) {
  pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  const auto ns = std::max<std::int64_t>(timeout.count(), 0);
  const timespec limit{static_cast<time_t>(ns / 1'000'000'000),
                       static_cast<long>(ns % 1'000'000'000)};
  ::ppoll(fds, fd < 0 ? 1 : 2, &limit, nullptr);
  if (fds[0].revents & POLLIN) wake.drain();
}

// Keeps the chip's cycles in step with the wall clock.
class RealTime {
 public:
  explicit RealTime(std::uint32_t frequency) : ns_per_cycle_(1e9 / frequency) {}
  // The chip at `cycles` is now.
  void anchor(std::uint64_t cycles) {
    origin_ = Clock::now() - std::chrono::nanoseconds(static_cast<std::int64_t>(
                                 static_cast<double>(cycles) * ns_per_cycle_));
  }
  // How far the chip at `cycles` is ahead of the wall clock (negative: behind).
  std::chrono::nanoseconds ahead(std::uint64_t cycles) const {
    const auto chip = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(cycles) * ns_per_cycle_));
    return chip - (Clock::now() - origin_);
  }
  double seconds(std::uint64_t cycles) const {
    return static_cast<double>(cycles) * ns_per_cycle_ / 1e9;
  }
  Clock::time_point origin() const { return origin_; }

 private:
  double ns_per_cycle_;
  Clock::time_point origin_ = Clock::now();
};

class Session {
 public:
  explicit Session(const Options& options)
      : options_(options), chip_(options.mcu, options.frequency), time_(options.frequency) {
    const std::uint32_t lowest = chip_.load(options.boot);
    for (const std::string& hex : options.flash_hex) chip_.load(hex);
    const auto cycles = [&](std::uint32_t us) {
      return static_cast<avr_cycle_count_t>(us) * options.frequency / 1'000'000;
    };
    chip_.start_at(options.boot_address.value_or(lowest),
                   {cycles(options.page_erase_us), cycles(options.page_write_us), 0,
                    options.nrww_start.value_or(0)},
                   options.reset_flags);
    if (options.watch_pin) chip_.watch_pin(*options.watch_pin);
    if (options.wdton) chip_.keep_watchdog_on();
    bridge_ = std::make_unique<UartBridge>(chip_, '0', options.trace, options.host_baud);
    bridge_->break_stop_bit_of(options.noisy_byte);
    bridge_->flip_bit_of(options.flipped_byte);
    if (!options.events.empty()) {
      events_.open(options.events, std::ios::trunc);
      if (!events_) throw std::runtime_error("cannot write " + options.events);
    }
    chip_.on_reset([this] {
      bridge_->after_reset();
      note_event(chip_.last_reset(), "reset");
    });
    chip_.on_page_operation(
        [this](char kind, std::uint32_t page) { bridge_->trace_page(kind, page); });
  }

  const std::string& path() const { return bridge_->path(); }
  double max_lag_ms() const { return max_lag_ms_; }

  void run(const common::WakePipe& wake) {
    held_ = options_.hold_until_input;
    time_.anchor(0);
    const Clock::time_point start = Clock::now();
    while (!stop_requested() && !finished()) {
      if (common::SignalWake::take(SIGUSR2) && !options_.stats.empty()) write_stats(options_.stats);
      if (held_ || frozen_ || stopped_) {
        wait_while_idle(wake);
      } else {
        step(wake);
      }
    }
    wall_seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    if (finished()) let_host_close();
  }

  void write_flash(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const auto flash = chip_.flash();
    file.write(reinterpret_cast<const char*>(flash.data()),
               static_cast<std::streamsize>(flash.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
  }

  void write_stats(const std::string& path) const {
    std::ostringstream out;
    const LineCounters& line = bridge_->counters();
    const SpmCounters& spm = chip_.spm();
    const UartBridge::Setting& uart = bridge_->setting();
    out << "mcu=" << options_.mcu << "\nfrequency=" << options_.frequency
        << "\nboot_address=" << chip_.boot_address() << "\nuart_divisor=" << uart.divisor
        << "\nuart_double_speed=" << uart.double_speed << "\nuart_rate=" << uart.rate
        << "\nframe_cycles=" << uart.frame << "\nhost_bytes=" << line.host_bytes
        << "\nchip_bytes=" << line.chip_bytes << "\nlost_bytes=" << line.lost
        << "\nhost_rate=" << bridge_->host_rate() << "\noverruns=" << bridge_->receiver().overruns
        << "\nframe_errors=" << bridge_->receiver().frame_errors
        << "\npages_erased=" << spm.pages_erased << "\npages_written=" << spm.pages_written
        << "\nspm_while_busy=" << spm.while_busy << "\nspm_while_eeprom=" << spm.while_eeprom
        << "\nspm_from_application=" << spm.from_application
        << "\nunerased_writes=" << spm.unerased_writes
        << "\nboot_section_writes=" << spm.boot_section << "\nnrww_stalls=" << spm.nrww_stalls
        << "\napplication_during_rww_write=" << application_during_rww_
        << "\nresets=" << chip_.resets() << "\nwatchdog_resets=" << chip_.watchdog_resets()
        << "\nlast_reset_s=" << time_.seconds(chip_.last_reset())
        << "\napplication_started=" << chip_.application_entered().has_value()
        << "\napplication_start_s=" << time_.seconds(chip_.application_entered().value_or(0))
        << "\npin_changes=" << chip_.pin().changes
        << "\nfirst_pin_change_s=" << time_.seconds(chip_.pin().first_change_cycle)
        << "\npc=" << chip_.pc() << "\ncore_stopped=" << stopped_
        << "\nsim_seconds=" << time_.seconds(chip_.cycles()) << "\nwall_seconds=" << wall_seconds_
        << "\nmax_lag_ms=" << max_lag_ms_ << "\nmonotonic_origin_ns="
        << std::chrono::duration_cast<std::chrono::nanoseconds>(time_.origin().time_since_epoch())
               .count()
        << "\n";
    // Whole or not at all for a reader that comes at any time: written aside, then moved.
    const std::string aside = path + ".new";
    {
      std::ofstream file(aside, std::ios::trunc);
      file << out.str();
      if (!file) throw std::runtime_error("cannot write " + aside);
    }
    if (std::rename(aside.c_str(), path.c_str()) != 0) {
      throw std::runtime_error("cannot write " + path);
    }
  }

 private:
  // SIGTERM or SIGINT came: the chip stops for good.
  bool stop_requested() {
    stop_ = stop_ || common::SignalWake::take(SIGTERM) || common::SignalWake::take(SIGINT);
    return stop_;
  }
  // SIGUSR1 came since the last look: a reset, as from the board's reset button.
  static bool reset_requested() { return common::SignalWake::take(SIGUSR1); }

  bool finished() const {
    return options_.exit_after_toggles != 0 && chip_.pin().changes >= options_.exit_after_toggles;
  }

  // Held in reset until the host's first byte, or frozen, or stopped for good: the
  // host's bytes are taken all the same, so that its writes never block, and a reset
  // starts the chip again.
  void wait_while_idle(const common::WakePipe& wake) {
    wait_for(bridge_->fd(), wake, std::chrono::milliseconds(100));
    const bool first_byte = bridge_->take_host_bytes() > 0 && held_;
    if (!first_byte && !reset_requested()) return;
    held_ = frozen_ = stopped_ = false;
    chip_.external_reset();
    if (first_byte) bridge_->wait_for_receiver();
    time_.anchor(chip_.cycles());
  }

  void step(const common::WakePipe& wake) {
    const AvrChip::Run result = chip_.run(kSlice);
    stopped_ = result == AvrChip::Run::kCoreStopped;
    if (result == AvrChip::Run::kApplicationEntered) {
      note_event(*chip_.application_entered(), "application");
      frozen_ = options_.stop_at_application;
    }
    bridge_->follow_settings();
    bridge_->take_host_bytes(bridge_->host_room());
    watch_application();
    const bool erase_reached = options_.reset_at_erase != 0 && !reset_at_erase_done_ &&
                               chip_.spm().pages_erased >= options_.reset_at_erase;
    if (reset_requested() || erase_reached) {
      reset_at_erase_done_ = reset_at_erase_done_ || erase_reached;
      chip_.external_reset();
    }
    keep_real_time(wake);
  }

  // A line in the events file, there at once for whoever waits on it.
  void note_event(std::uint64_t cycles, const char* what) {
    if (!events_.is_open()) return;
    events_ << time_.seconds(cycles) << ' ' << what << std::endl;
  }

  // Running below the boot address while the RWW section is still being written, or not
  // yet re-enabled, would run erased or half-written code on the chip.
  void watch_application() {
    if (chip_.pc() < chip_.boot_address() && chip_.rww_busy()) ++application_during_rww_;
  }

  void keep_real_time(const common::WakePipe& wake) {
    const std::chrono::nanoseconds ahead = time_.ahead(chip_.cycles());
    if (ahead.count() > kAheadNs) {
      // Host bytes end the wait only when the line can take them.
      wait_for(bridge_->host_room() > 0 ? bridge_->fd() : -1, wake, ahead);
    } else if (ahead.count() < 0) {
      max_lag_ms_ = std::max(max_lag_ms_, -static_cast<double>(ahead.count()) / 1e6);
    }
  }

  // Closing the pseudo-terminal under a host that still has it open would end its last
  // reads with an error: it is given a while to let go.
  void let_host_close() {
    constexpr auto kGrace = std::chrono::seconds(2);
    const Clock::time_point deadline = Clock::now() + kGrace;
    bridge_->release_own_slave();
    while (Clock::now() < deadline && !stop_requested()) {
      pollfd fd{bridge_->fd(), POLLIN, 0};
      if (::poll(&fd, 1, 20) > 0 && (fd.revents & POLLHUP)) return;
      bridge_->take_host_bytes();
    }
  }

  const Options& options_;
  AvrChip chip_;
  RealTime time_;
  std::unique_ptr<UartBridge> bridge_;
  std::ofstream events_;
  bool held_ = false;
  bool frozen_ = false;
  bool stopped_ = false;
  bool stop_ = false;
  bool reset_at_erase_done_ = false;
  std::uint64_t application_during_rww_ = 0;
  double max_lag_ms_ = 0;
  double wall_seconds_ = 0;
};

int serve(const Options& options) {
  // SIGTERM and SIGINT stop the chip for good, SIGUSR1 resets it, SIGUSR2 asks for the
  // counters; each ends a wait.
  const common::WakePipe wake;
  const common::SignalWake signals(wake, {SIGTERM, SIGINT, SIGUSR1, SIGUSR2});
  Session session(options);
  std::cout << session.path() << std::endl;
  session.run(wake);
  if (session.max_lag_ms() > kLagToTellMs) {
    std::cerr << "simchip: fell behind real time by up to " << session.max_lag_ms()
              << " ms: its timing was not a real chip's\n";
  }
  if (!options.flash_out.empty()) session.write_flash(options.flash_out);
  if (!options.stats.empty()) session.write_stats(options.stats);
  return 0;
}

}  // namespace

}  // namespace simchip

int main(int argc, char** argv) {
  try {
    const simchip::Options options =
        simchip::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
      std::cout << simchip::kHelp;
      return 0;
    }
    return simchip::serve(options);
  } catch (const simchip::UsageError& error) {
    std::cerr << "simchip: " << error.what() << "\n(simchip --help lists the arguments)\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "simchip: " << error.what() << "\n";
    return 1;
  }
}
