// One simulated AVR chip: simavr's core with its flash loaded from ELF and Intel HEX
// files, started at a boot address as with the BOOTRST fuse, reset from outside with
// the reset flags a pin reset leaves, and time counted across resets.
#pragma once

#include <avr_uart.h>
#include <sim_avr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "simulator/simchip/chip_options.h"
#include "simulator/simchip/spm_timing.h"

namespace simchip {

struct PinCounters {
  std::uint64_t changes = 0;
  std::uint64_t first_change_cycle = 0;
};

class AvrChip {
 public:
  AvrChip(const std::string& mcu, std::uint32_t frequency);
  ~AvrChip();
  AvrChip(const AvrChip&) = delete;
  AvrChip& operator=(const AvrChip&) = delete;

  // Loads an ELF file's flash segments or an Intel HEX file's records at their
  // addresses; returns the lowest address loaded.
  std::uint32_t load(const std::string& path);

  // Sets up self-programming with the chip's timing; the chip starts (and every reset
  // restarts it) at `boot_address`.
  void start_at(std::uint32_t boot_address, SpmTiming::Settings spm, std::uint8_t reset_flags);
  // A reset as by the RESET pin: MCUSR holds EXTRF alone afterwards.
  void external_reset();
  // As with the WDTON fuse: the watchdog always runs, with its shortest timeout after a
  // reset (16 ms), and resets the chip unless WDR comes in time. Timeouts set by the
  // firmware are not followed: 16 ms is the strictest.
  void keep_watchdog_on();
  std::uint64_t watchdog_resets() const { return watchdog_resets_; }
  // Called after every reset, the chip's own (watchdog) ones included, once simavr is
  // done with it.
  void on_reset(std::function<void()> callback) { reset_callback_ = std::move(callback); }

  enum class Run { kSliceDone, kApplicationEntered, kCoreStopped };
  // Runs up to `instructions` instructions (a halted CPU lets time pass instead); stops
  // early when the core has stopped for good, or right after the first instruction
  // below the boot address.
  Run run(std::size_t instructions);
  // When the application was first entered (cycles), if it was.
  std::optional<std::uint64_t> application_entered() const { return application_entered_; }

  void watch_pin(Pin pin);
  const PinCounters& pin() const { return pin_; }

  avr_t* avr() { return avr_; }
  avr_uart_t& uart(char name);
  std::uint32_t frequency() const { return avr_->frequency; }
  // Cycles since power-on, across resets.
  std::uint64_t cycles() const { return cycles_before_reset_ + avr_->cycle; }
  std::uint32_t pc() const { return avr_->pc; }
  std::uint32_t boot_address() const { return boot_address_; }
  std::uint64_t resets() const { return resets_; }
  // When the last reset came, in cycles since power-on (0: none yet).
  std::uint64_t last_reset() const { return last_reset_; }
  const SpmCounters& spm() const { return spm_->counters(); }
  // Told of every page erase ('E') and write ('W') as it starts, with the page's address.
  void on_page_operation(std::function<void(char, std::uint32_t)> callback) {
    spm_->on_page_operation(std::move(callback));
  }
  bool rww_busy() const { return spm_->rww_busy(); }
  std::span<const std::uint8_t> flash() const;

 private:
  std::uint32_t load_elf(const std::string& path);
  std::uint32_t load_hex(const std::string& path);
  void load_bytes(std::uint32_t address, std::span<const std::uint8_t> bytes,
                  const std::string& path);
  void let_time_pass_until(avr_cycle_count_t cycle);
  void before_reset();
  void after_reset();
  static void on_pin(avr_irq_t* irq, std::uint32_t value, void* param);
  static int on_ioctl(avr_io_t* io, std::uint32_t ctl, void* param);
  void check_watchdog();

  // avr_io_t first, so that simavr's ioctl walk finds the rest.
  struct Hook {
    avr_io_t io;
    AvrChip* owner;
  };

  avr_t* avr_;
  std::uint32_t boot_address_ = 0;
  std::unique_ptr<SpmTiming> spm_;
  std::function<void()> reset_callback_;
  bool reset_seen_ = false;
  std::uint64_t cycles_before_reset_ = 0;
  avr_cycle_count_t cycle_at_reset_ = 0;
  std::uint64_t resets_ = 0;
  std::uint64_t last_reset_ = 0;
  std::optional<std::uint64_t> application_entered_;
  PinCounters pin_;
  Hook hook_{};
  bool watchdog_on_ = false;
  avr_cycle_count_t last_wdr_ = 0;
  std::uint64_t watchdog_resets_ = 0;
};

}  // namespace simchip
