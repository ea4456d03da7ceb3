// Self-programming with the chip's timing, in front of simavr's flash module, which
// erases and writes a page at once: a page erase or write keeps SPMEN and RWWSB set in
// SPMCSR for the datasheet's time, SPM at or above the NRWW section halts the CPU for
// that long, and what the chip would refuse or what breaks its rules is counted. An
// EEPROM write (done at once by simavr's EEPROM module) keeps EEPE set for its 3.4 ms,
// and SPM meanwhile does nothing, as on the chip.
//
// As unkind as the flash itself: a page write can only clear bits, so a write into a
// page that was not erased leaves the AND of both (and is counted); and from an erase
// or write until the RWW section is re-enabled, that section reads as 0xFF (simavr reads
// avr->flash for every fetch and LPM, so it then points to a copy that says so).
#pragma once

#include <avr_eeprom.h>
#include <avr_flash.h>
#include <sim_avr.h>
#include <sim_io.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace simchip {

struct SpmCounters {
  std::uint64_t pages_erased = 0;
  std::uint64_t pages_written = 0;
  std::uint64_t while_busy = 0;        // SPM before the last erase or write ended: lost
  std::uint64_t from_application = 0;  // SPM run below the boot address: ignored
  std::uint64_t boot_section = 0;      // erase or write at or above the boot address
  std::uint64_t nrww_stalls = 0;       // erases and writes that halted the CPU
  std::uint64_t while_eeprom = 0;      // SPM while an EEPROM write ran: lost
  std::uint64_t unerased_writes = 0;   // page writes into a page with bits cleared
};

class SpmTiming {
 public:
  struct Settings {
    avr_cycle_count_t erase_cycles = 0;
    avr_cycle_count_t write_cycles = 0;
    std::uint32_t boot_address = 0;
    std::uint32_t nrww_start = 0;
  };

  // Registers in front of the chip's flash module. `on_reset` runs when the chip resets,
  // before simavr sets its cycle count back to 0.
  SpmTiming(avr_t* avr, Settings settings, std::function<void()> on_reset);
  // Gives the chip its own flash back.
  ~SpmTiming();
  SpmTiming(const SpmTiming&) = delete;
  SpmTiming& operator=(const SpmTiming&) = delete;

  // The cycle until which the CPU stands still (SPM in the NRWW section), or 0.
  avr_cycle_count_t stalled_until() const { return stall_until_; }
  void end_stall() { stall_until_ = 0; }
  // The RWW section is being written or not yet re-enabled.
  bool rww_busy() const { return rww_busy_; }
  const SpmCounters& counters() const { return counters_; }
  // The flash as it is, also while the CPU sees the RWW section unreadable.
  const std::uint8_t* flash() const { return real_flash_; }
  // Told of every page erase ('E') and write ('W') as it starts, with the page's address.
  void on_page_operation(std::function<void(char, std::uint32_t)> callback) {
    page_operation_ = std::move(callback);
  }

 private:
  // avr_io_t first, so that simavr's callbacks can find the rest.
  struct Hook {
    avr_io_t io;
    SpmTiming* owner;
  };

  static int on_ioctl(avr_io_t* io, std::uint32_t ctl, void* param);
  static void on_reset(avr_io_t* io);
  static std::uint8_t on_read(avr_t* avr, avr_io_addr_t addr, void* param);
  static void on_eeprom_control(avr_t* avr, avr_io_addr_t addr, std::uint8_t value, void* param);
  static std::uint8_t on_read_eeprom_control(avr_t* avr, avr_io_addr_t addr, void* param);
  bool eeprom_busy() const { return avr_->cycle < eeprom_until_; }

  int spm();
  bool busy() const { return avr_->cycle < busy_until_; }
  void start(avr_cycle_count_t cycles, std::uint32_t page);
  std::uint32_t z_address() const;
  std::uint32_t page_address() const { return z_address() & ~(flash_->spm_pagesize - 1u); }
  // simavr's flash module's SPM, on the real flash.
  void module_spm();
  void write_page();
  // What the CPU reads: the flash, or the copy with the RWW section unreadable.
  void show_flash(bool rww_readable);

  avr_t* avr_;
  avr_flash_t* flash_;
  avr_eeprom_t* eeprom_;
  Settings settings_;
  std::function<void()> reset_callback_;
  std::function<void(char, std::uint32_t)> page_operation_;
  Hook hook_{};
  avr_cycle_count_t busy_until_ = 0;
  avr_cycle_count_t stall_until_ = 0;
  bool rww_busy_ = false;
  std::uint8_t* real_flash_ = nullptr;
  std::vector<std::uint8_t> busy_view_;    // the flash as the CPU reads it while RWW is busy
  avr_io_write_t eeprom_write_ = nullptr;  // simavr's EEPROM module's own handler
  void* eeprom_param_ = nullptr;
  avr_cycle_count_t eeprom_until_ = 0;
  SpmCounters counters_;
};

}  // namespace simchip
