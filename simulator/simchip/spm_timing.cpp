#include "simulator/simchip/spm_timing.h"

#include <sim_regbit.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace simchip {

namespace {

// The cast holds because a simavr module begins with its avr_io_t. A throw here ends the
// constructor before anything is hooked into the core.
avr_flash_t* find_flash_module(avr_t* avr) {
  for (avr_io_t* io = avr->io_port; io != nullptr; io = io->next) {
    if (io->kind != nullptr && std::strcmp(io->kind, "flash") == 0) {
      return reinterpret_cast<avr_flash_t*>(io);
    }
  }
  throw std::runtime_error(std::string(avr->mmcu) + " has no self-programming module");
}

avr_eeprom_t* find_eeprom(avr_t* avr) {
  for (avr_io_t* io = avr->io_port; io != nullptr; io = io->next) {
    if (io->kind != nullptr && std::strcmp(io->kind, "eeprom") == 0) {
      return reinterpret_cast<avr_eeprom_t*>(io);
    }
  }
  throw std::runtime_error(std::string(avr->mmcu) + " has no EEPROM");
}

// The datasheet's EEPROM write time (erase and write), microseconds.
constexpr avr_cycle_count_t kEepromWriteUs = 3400;

// simavr keeps the mask unshifted: bit 3 with mask 1 gives 0x08.
std::uint8_t mask(avr_regbit_t bit) {
  return static_cast<std::uint8_t>(bit.mask << bit.bit);
}

}  // namespace

SpmTiming::SpmTiming(avr_t* avr, Settings settings, std::function<void()> on_reset)
    : avr_(avr),
      flash_(find_flash_module(avr)),
      eeprom_(find_eeprom(avr)),
      settings_(settings),
      reset_callback_(std::move(on_reset)),
      real_flash_(avr->flash),
      busy_view_(static_cast<std::size_t>(avr->flashend) + 1, 0xFF) {
  hook_.io.kind = "spm-timing";
  hook_.io.ioctl = &SpmTiming::on_ioctl;
  hook_.io.reset = &SpmTiming::on_reset;
  hook_.owner = this;
  // Registered last, so first in the list that avr_ioctl walks.
  avr_register_io(avr_, &hook_.io);
  avr_register_io_read(avr_, flash_->r_spm, &SpmTiming::on_read, this);
  // In front of simavr's EEPROM module, whose handler it calls.
  auto& control = avr_->io[AVR_DATA_TO_IO(eeprom_->r_eecr)];
  eeprom_write_ = control.w.c;
  eeprom_param_ = control.w.param;
  control.w.c = &SpmTiming::on_eeprom_control;
  control.w.param = this;
  avr_register_io_read(avr_, eeprom_->r_eecr, &SpmTiming::on_read_eeprom_control, this);
}

SpmTiming::~SpmTiming() {
  avr_->flash = real_flash_;
}

void SpmTiming::on_eeprom_control(avr_t* avr, avr_io_addr_t addr, std::uint8_t value, void* param) {
  auto* self = static_cast<SpmTiming*>(param);
  // Read before the call below, since simavr's handler changes the register: EEPE starts a write
  // only if EEMPE was already set.
  const bool master_enabled = (avr->data[addr] & mask(self->eeprom_->eempe)) != 0;
  const bool write =
      master_enabled && (value & mask(self->eeprom_->eepe)) != 0 && !self->eeprom_busy();
  // At 16 MHz this adds 3400 * 16,000,000 / 1,000,000 = 54,400 cycles. Multiplying first avoids
  // rounding clocks that are not whole MHz.
  if (write) self->eeprom_until_ = avr->cycle + kEepromWriteUs * avr->frequency / 1'000'000;
  self->eeprom_write_(avr, addr, value, self->eeprom_param_);
}

// EEPE is set exactly while the write runs (simavr's own module keeps it for a while
// of its own).
std::uint8_t SpmTiming::on_read_eeprom_control(avr_t* avr, avr_io_addr_t addr, void* param) {
  const auto* self = static_cast<const SpmTiming*>(param);
  const std::uint8_t eepe = mask(self->eeprom_->eepe);
  std::uint8_t value = avr->data[addr] & static_cast<std::uint8_t>(~eepe);
  if (self->eeprom_busy()) value |= eepe;
  return value;
}

int SpmTiming::on_ioctl(avr_io_t* io, std::uint32_t ctl, void*) {
  // -1 makes avr_ioctl go on to the next module.
  if (ctl != AVR_IOCTL_FLASH_SPM) return -1;
  return reinterpret_cast<Hook*>(io)->owner->spm();
}

void SpmTiming::on_reset(avr_io_t* io) {
  SpmTiming* self = reinterpret_cast<Hook*>(io)->owner;
  self->busy_until_ = 0;
  self->stall_until_ = 0;
  self->eeprom_until_ = 0;
  self->rww_busy_ = false;
  self->show_flash(true);
  if (self->reset_callback_) self->reset_callback_();
}

// SPMEN while an erase or write runs, RWWSB until the RWW section is re-enabled.
std::uint8_t SpmTiming::on_read(avr_t* avr, avr_io_addr_t addr, void* param) {
  const SpmTiming* self = static_cast<const SpmTiming*>(param);
  std::uint8_t value = avr->data[addr];
  value &= static_cast<std::uint8_t>(~(mask(self->flash_->selfprgen) | mask(self->flash_->rwwsb)));
  if (self->busy()) value |= mask(self->flash_->selfprgen);
  if (self->rww_busy_) value |= mask(self->flash_->rwwsb);
  return value;
}

// A byte address: RAMPZ 3, ZH 0xE0 and ZL 0 give 0x3E000. Where avr_->rampz is 0 the chip has no
// such register, and Z's 16 bits are the whole address.
std::uint32_t SpmTiming::z_address() const {
  std::uint32_t z = avr_->data[R_ZL] | (avr_->data[R_ZH] << 8);
  if (avr_->rampz) z |= static_cast<std::uint32_t>(avr_->data[avr_->rampz]) << 16;
  return z;
}

// An erase of 4500 µs at 16 MHz sets the end 72,000 cycles ahead. The RWW section counts as busy
// even beyond that end, until RWWSRE or a reset; an nrww_start of 0 turns the CPU halt off.
void SpmTiming::start(avr_cycle_count_t cycles, std::uint32_t page) {
  busy_until_ = avr_->cycle + cycles;
  rww_busy_ = true;
  if (page >= settings_.boot_address) ++counters_.boot_section;
  if (settings_.nrww_start != 0 && page >= settings_.nrww_start) {
    stall_until_ = busy_until_;
    ++counters_.nrww_stalls;
  }
}

void SpmTiming::show_flash(bool rww_readable) {
  if (rww_readable || settings_.nrww_start == 0) {
    avr_->flash = real_flash_;
    return;
  }
  // The NRWW and boot sections as they are (the CPU runs there); only SPM changes them,
  // and SPM works on the real flash.
  std::copy(real_flash_ + settings_.nrww_start, real_flash_ + busy_view_.size(),
            busy_view_.begin() + settings_.nrww_start);
  avr_->flash = busy_view_.data();
}

void SpmTiming::module_spm() {
  uint8_t* shown = avr_->flash;
  avr_->flash = real_flash_;
  flash_->io.ioctl(&flash_->io, AVR_IOCTL_FLASH_SPM, nullptr);
  avr_->flash = shown;
}

// simavr copies the page buffer over the page; the flash can only clear bits.
void SpmTiming::write_page() {
  const std::uint32_t page = page_address();
  const std::size_t size = flash_->spm_pagesize;
  std::vector<std::uint8_t> before(real_flash_ + page, real_flash_ + page + size);
  if (std::any_of(before.begin(), before.end(), [](std::uint8_t b) { return b != 0xFF; })) {
    ++counters_.unerased_writes;
  }
  module_spm();
  for (std::size_t i = 0; i < size; ++i) real_flash_[page + i] &= before[i];
}

// 0: handled here (the SPM is carried out or dropped); -1: simavr's flash module
// carries it out.
int SpmTiming::spm() {
  if (!avr_regbit_get(avr_, flash_->selfprgen)) return -1;
  if (avr_->pc < settings_.boot_address) {
    ++counters_.from_application;
    avr_regbit_clear(avr_, flash_->selfprgen);
    return 0;
  }
  if (eeprom_busy()) {
    ++counters_.while_eeprom;
    avr_regbit_clear(avr_, flash_->selfprgen);
    return 0;
  }
  if (busy()) {
    ++counters_.while_busy;
    avr_regbit_clear(avr_, flash_->selfprgen);
    return 0;
  }
  if (avr_regbit_get(avr_, flash_->pgers)) {
    ++counters_.pages_erased;
    if (page_operation_) page_operation_('E', page_address());
    start(settings_.erase_cycles, z_address());
    module_spm();
  } else if (avr_regbit_get(avr_, flash_->pgwrt)) {
    ++counters_.pages_written;
    if (page_operation_) page_operation_('W', page_address());
    start(settings_.write_cycles, z_address());
    write_page();
  } else if (avr_regbit_get(avr_, flash_->rwwsre)) {
    rww_busy_ = false;
    module_spm();
  } else {
    // A page-buffer fill (or the lock bits, which simavr leaves as they are): neither the
    // flash nor the RWW section's state changes, so what the CPU reads stays as shown.
    module_spm();
    return 0;
  }
  show_flash(!rww_busy_);
  return 0;
}

}  // namespace simchip
