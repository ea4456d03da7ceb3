#include "simulator/simchip/avr_chip.h"

#include <avr_ioport.h>
#include <avr_watchdog.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sim_cycle_timers.h>
#include <sim_hex.h>
#include <sim_io.h>
#include <sim_irq.h>
#include <sim_regbit.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/unique_fd.h"

namespace simchip {

namespace {

// Addresses of the AVR ELF files below this are flash; above it RAM, EEPROM, fuses.
constexpr std::uint64_t kFlashSpaceEnd = 0x800000;

std::runtime_error file_error(const std::string& path, const std::string& what) {
  return std::runtime_error(path + ": " + what);
}

// libelf's handle on an open file, ended on every way out.
class ElfFile {
 public:
  explicit ElfFile(int fd) : elf_(elf_begin(fd, ELF_C_READ, nullptr)) {}
  ~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  Elf* get() const { return elf_; }

 private:
  Elf* elf_;
};

}  // namespace

AvrChip::AvrChip(const std::string& mcu, std::uint32_t frequency)
    : avr_(avr_make_mcu_by_name(mcu.c_str())) {
  if (avr_ == nullptr) throw std::runtime_error("simavr does not know the chip " + mcu);
  avr_init(avr_);
  avr_->frequency = frequency;
  avr_->log = LOG_ERROR;
  // Time is kept by the caller's real-time loop, never by sleeping in simavr.
  avr_->sleep = [](avr_t*, avr_cycle_count_t) {};
  // Erased flash reads as 0xFF, so gaps in the image look erased. flashend is the last address,
  // not the size.
  std::memset(avr_->flash, 0xFF, avr_->flashend + 1);
}

AvrChip::~AvrChip() {
  // SpmTiming was built on avr_, so it goes while the core still exists.
  spm_.reset();
  avr_terminate(avr_);
}

std::uint32_t AvrChip::load(const std::string& path) {
  // The match is case-sensitive: boot.hex is read as Intel HEX, boot.HEX as ELF.
  const bool hex = path.size() > 4 && path.compare(path.size() - 4, 4, ".hex") == 0;
  return hex ? load_hex(path) : load_elf(path);
}

void AvrChip::load_bytes(std::uint32_t address, std::span<const std::uint8_t> bytes,
                         const std::string& path) {
  // Added in 64 bits, because address 0xFFFFFFFF plus 2 bytes would wrap to 1 in 32 bits and pass
  // the check.
  if (static_cast<std::uint64_t>(address) + bytes.size() > avr_->flashend + 1ull) {
    throw file_error(path, "data beyond the flash of " + std::string(avr_->mmcu));
  }
  std::copy(bytes.begin(), bytes.end(), avr_->flash + address);
}

std::uint32_t AvrChip::load_elf(const std::string& path) {
  // libelf requires this call before any other.
  if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf is out of date");
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw file_error(path, std::strerror(errno));
  // Declared after fd, so the handle is ended before its descriptor closes.
  ElfFile elf(fd.get());
  std::size_t headers = 0;
  if (elf.get() == nullptr || elf_kind(elf.get()) != ELF_K_ELF ||
      elf_getphdrnum(elf.get(), &headers) != 0) {
    throw file_error(path, "not an ELF file");
  }
  std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < headers; ++i) {
    GElf_Phdr header;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &header) == nullptr) {
      throw file_error(path, "unreadable program header");
    }
    // The physical address counts, not the virtual one: initial values of RAM variables run at RAM
    // addresses but are stored in flash. Segments without file content, such as .bss, have nothing
    // to load.
    if (header.p_type != PT_LOAD || header.p_filesz == 0 || header.p_paddr >= kFlashSpaceEnd) {
      continue;
    }
    std::vector<std::uint8_t> bytes(header.p_filesz);
    const ssize_t n =
        ::pread(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(header.p_offset));
    if (n != static_cast<ssize_t>(bytes.size())) throw file_error(path, "short segment");
    const auto address = static_cast<std::uint32_t>(header.p_paddr);
    load_bytes(address, bytes, path);
    lowest = std::min(lowest, address);
  }
  // The start value is still there only if no segment was loaded.
  if (lowest == std::numeric_limits<std::uint32_t>::max())
    throw file_error(path, "no flash content");
  return lowest;
}

std::uint32_t AvrChip::load_hex(const std::string& path) {
  ihex_chunk_p chunks = nullptr;
  const int count = read_ihex_chunks(path.c_str(), &chunks);
  if (count <= 0) throw file_error(path, "no Intel HEX data");
  // Freed here, chunks and array alike: simavr's free_ihex_chunks leaves the array.
  const auto free_chunks = [&] {
    for (int i = 0; i < count; ++i) std::free(chunks[i].data);
    std::free(chunks);
  };
  std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
  // load_bytes can throw on a chunk that does not fit, and the C allocations have no owner to free
  // them.
  try {
    for (int i = 0; i < count; ++i) {
      load_bytes(chunks[i].baseaddr, {chunks[i].data, chunks[i].size}, path);
      lowest = std::min(lowest, chunks[i].baseaddr);
    }
  } catch (...) {
    free_chunks();
    throw;
  }
  free_chunks();
  return lowest;
}

void AvrChip::start_at(std::uint32_t boot_address, SpmTiming::Settings spm,
                       std::uint8_t reset_flags) {
  boot_address_ = boot_address;
  // Replaces any boot address the caller put in the settings, so both always agree.
  spm.boot_address = boot_address;
  spm_ = std::make_unique<SpmTiming>(avr_, spm, [this] { before_reset(); });
  // reset_pc sends later resets to the bootloader too; pc covers this first start, which goes
  // through no reset.
  avr_->reset_pc = boot_address;
  avr_->pc = boot_address;
  // MCUSR, where the core keeps its reset flags.
  avr_->data[avr_->reset_flags.porf.reg] = reset_flags;
}

// Called by simavr from inside avr_reset (every reset: ours, the firmware's), before it
// is done.
void AvrChip::before_reset() {
  cycle_at_reset_ = avr_->cycle;
  last_reset_ = cycles();
  ++resets_;
  reset_seen_ = true;
}

// Once simavr is done with a reset. Debian's simavr (1.6) leaves its cycle count running
// through a reset; one that starts it again from 0 has the cycles before the reset kept
// here. Either way the count since power-on never jumps: the real-time loop would hold
// the chip still for as long as the jump. Called again for the same reset, it changes
// nothing.
void AvrChip::after_reset() {
  if (avr_->cycle < cycle_at_reset_) cycles_before_reset_ += cycle_at_reset_;
  cycle_at_reset_ = avr_->cycle;
  last_wdr_ = avr_->cycle;  // the watchdog's timeout starts at the reset
}

void AvrChip::external_reset() {
  avr_reset(avr_);
  after_reset();
  avr_regbit_set(avr_, avr_->reset_flags.extrf);
}

void AvrChip::keep_watchdog_on() {
  watchdog_on_ = true;
  // simavr links hook_ itself into its list, so it must stay at this address while the core lives.
  hook_.io.kind = "watchdog-fuse";
  hook_.io.ioctl = &AvrChip::on_ioctl;
  hook_.owner = this;
  // Registered last, so first in the list that avr_ioctl walks.
  avr_register_io(avr_, &hook_.io);
}

// WDR: the watchdog starts its count again. -1 lets simavr's own module see it too.
int AvrChip::on_ioctl(avr_io_t* io, std::uint32_t ctl, void*) {
  if (ctl == AVR_IOCTL_WATCHDOG_RESET) {
    // The cast relies on io standing at the very start of Hook.
    AvrChip* self = reinterpret_cast<Hook*>(io)->owner;
    self->last_wdr_ = self->avr_->cycle;
  }
  return -1;
}

void AvrChip::check_watchdog() {
  constexpr avr_cycle_count_t kTimeoutUs = 16'000;
  if (!watchdog_on_ || avr_->cycle - last_wdr_ < kTimeoutUs * avr_->frequency / 1'000'000) {
    return;
  }
  ++watchdog_resets_;
  avr_reset(avr_);
  after_reset();
  avr_regbit_set(avr_, avr_->reset_flags.wdrf);
}

void AvrChip::let_time_pass_until(avr_cycle_count_t cycle) {
  while (avr_->cycle < cycle) {
    const avr_cycle_count_t next = avr_cycle_timer_process(avr_);
    // No instruction runs here, but the cycle timers do, so peripherals such as the UART carry on.
    // Each step goes to the next timer, at least 1 cycle to make progress and at most the
    // remainder, to end exactly on the given cycle.
    avr_->cycle += std::clamp<avr_cycle_count_t>(next, 1, cycle - avr_->cycle);
  }
}

AvrChip::Run AvrChip::run(std::size_t instructions) {
  for (std::size_t i = 0; i < instructions; ++i) {
    if (reset_seen_) {
      reset_seen_ = false;
      after_reset();
      if (reset_callback_) reset_callback_();
    }
    if (const avr_cycle_count_t until = spm_->stalled_until(); until != 0) {
      let_time_pass_until(until);
      spm_->end_stall();
    }
    const int state = avr_run(avr_);
    if (state == cpu_Done || state == cpu_Crashed) return Run::kCoreStopped;
    if (!reset_seen_) check_watchdog();  // a reset just now starts the watchdog again
    if (avr_->pc < boot_address_ && !application_entered_) {
      application_entered_ = cycles();
      return Run::kApplicationEntered;
    }
  }
  return Run::kSliceDone;
}

avr_uart_t& AvrChip::uart(char name) {
  for (avr_io_t* io = avr_->io_port; io != nullptr; io = io->next) {
    if (io->kind != nullptr && std::strcmp(io->kind, "uart") == 0) {
      // simavr's UART structure begins with its avr_io_t, which makes the cast valid.
      auto* uart = reinterpret_cast<avr_uart_t*>(io);
      if (uart->name == name) return *uart;
    }
  }
  throw std::runtime_error(std::string(avr_->mmcu) + " has no UART" + name);
}

void AvrChip::watch_pin(Pin pin) {
  avr_irq_t* irq = avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ(pin.port), pin.bit);
  if (irq == nullptr) {
    throw std::runtime_error(std::string(avr_->mmcu) + " has no port " + pin.port);
  }
  avr_irq_register_notify(irq, &AvrChip::on_pin, this);
}

void AvrChip::on_pin(avr_irq_t* irq, std::uint32_t value, void* param) {
  auto* self = static_cast<AvrChip*>(param);
  // Called on every write of the port; only changes count. irq->value is the old level.
  if ((irq->value != 0) == (value != 0)) return;
  // The old count is compared, so only the first change records its cycle.
  if (self->pin_.changes++ == 0) self->pin_.first_change_cycle = self->cycles();
}

std::span<const std::uint8_t> AvrChip::flash() const {
  return {spm_ ? spm_->flash() : avr_->flash, static_cast<std::size_t>(avr_->flashend) + 1};
}

}  // namespace simchip
