/*
 * Carries bytes between a pseudo-terminal and the simulated UART, with simavr cycle timers setting
 * the pace in both directions. Host bytes go from take_host_bytes into a queue that the feed timer
 * empties, one start bit at a time, into the receiver model. Chip bytes arrive through simavr's
 * output IRQ, queue up, and are written to the master by the deliver timer. The flags feeding_ and
 * delivering_ keep it to one running timer per direction. Both paths call follow_settings first,
 * so timing comes from the registers as they stand.
 */
#include "simulator/simchip/uart_bridge.h"

#include <fcntl.h>
#include <sim_cycle_timers.h>
#include <sim_io.h>
#include <sim_irq.h>
#include <sim_regbit.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "simulator/simchip/host_rate.h"

namespace simchip {

namespace {

// Reads errno as it runs, so it must directly follow the call that failed.
std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Start bit, data bits, stop bits: what the UART's frame holds without parity.
int frame_bits(avr_t* avr, const avr_uart_t& uart) {
  // Indexed by the three UCSZ bits: 3 gives 8 data bits, so with one stop bit the frame is 1 + 8 +
  // 1 = 10 bits. The reserved values 4 to 6 count as 8 bits, which keeps every index within the
  // table.
  static constexpr int kDataBits[] = {5, 6, 7, 8, 8, 8, 8, 9};
  const int size = avr_regbit_get(avr, uart.ucsz) | (avr_regbit_get(avr, uart.ucsz2) << 2);
  return 1 + kDataBits[size] + 1 + avr_regbit_get(avr, uart.usbs);
}

}  // namespace

UartBridge::UartBridge(AvrChip& chip, char name, const std::string& trace, std::uint32_t host_baud)
    : chip_(chip),
      uart_(chip.uart(name)),
      receiver_(chip.avr(), uart_),
      fixed_host_baud_(host_baud) {
  master_ = common::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_) throw system_error("posix_openpt");
  if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
    throw system_error("cannot unlock the pseudo-terminal");
  }
  std::array<char, 256> name_buffer{};
  if (::ptsname_r(master_.get(), name_buffer.data(), name_buffer.size()) != 0) {
    throw system_error("ptsname");
  }
  path_ = name_buffer.data();
  // Raw, or the line discipline would echo the chip's bytes back as the host's.
  own_slave_ = common::UniqueFd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios raw{};
  if (!own_slave_ || ::tcgetattr(own_slave_.get(), &raw) != 0)
    throw system_error("cannot open " + path_);
  ::cfmakeraw(&raw);
  if (::tcsetattr(own_slave_.get(), TCSANOW, &raw) != 0)
    throw system_error("cannot set up " + path_);
  // Reads and writes on the master must return at once: a blocking one would halt the whole
  // simulation until the host acted.
  if (::fcntl(master_.get(), F_SETFL, O_NONBLOCK) != 0) throw system_error("fcntl");

  if (!trace.empty()) {
    trace_.reset(std::fopen(trace.c_str(), "w"));
    if (!trace_) throw system_error("cannot write " + trace);
  }

  // No echo of the chip's output on stdout, and no sleeping on status polls.
  std::uint32_t flags = 0;
  avr_ioctl(chip_.avr(), AVR_IOCTL_UART_SET_FLAGS(name), &flags);
  avr_irq_register_notify(uart_.io.irq + UART_IRQ_OUTPUT, &UartBridge::on_output, this);
  follow_settings();
}

UartBridge::~UartBridge() {
  avr_irq_unregister_notify(uart_.io.irq + UART_IRQ_OUTPUT, &UartBridge::on_output, this);
}

void UartBridge::follow_settings() {
  avr_t* avr = chip_.avr();
  const std::uint32_t divisor =
      avr_regbit_get(avr, uart_.ubrrl) | (avr_regbit_get(avr, uart_.ubrrh) << 8);
  const bool double_speed = avr_regbit_get(avr, uart_.u2x) != 0;
  // With divisor 16 and double speed a bit lasts 17 * 8 = 136 cycles, and a ten-bit frame 1360.
  const avr_cycle_count_t cycles_per_bit =
      avr_cycle_count_t{divisor + 1u} * (double_speed ? 8u : 16u);
  frame_ = cycles_per_bit * frame_bits(avr, uart_);
  uart_.cycles_per_byte = frame_;
  // setting_ changes only while the receiver is on, so the last working rate survives a reset that
  // clears RXEN; line_frame and current_host_rate fall back on it.
  if (avr_regbit_get(avr, uart_.rxen)) {
    setting_ = {divisor, double_speed,
                static_cast<double>(chip_.frequency()) / static_cast<double>(cycles_per_bit),
                frame_};
  }
}

double UartBridge::current_host_rate() const {
  if (fixed_host_baud_ != 0) return fixed_host_baud_;
  const std::uint32_t rate = host_line_rate(master_.get());
  return rate != 0 ? rate : setting_.rate;
}

void UartBridge::log(char direction, std::uint8_t byte, avr_cycle_count_t at) {
  if (!trace_) return;
  // `at` counts on simavr's clock, which restarts at a reset, while the trace uses the chip's
  // running total. With a total of 5,000,000, a simavr cycle of 1,000 and `at` 900, the line says
  // 4,999,900.
  const std::uint64_t cycle = chip_.cycles() - chip_.avr()->cycle + at;
  std::fprintf(trace_.get(), "%llu %c %02x\n", static_cast<unsigned long long>(cycle), direction,
               byte);
}

std::size_t UartBridge::take_host_bytes(std::size_t most) {
  std::array<std::uint8_t, 4096> buffer;
  const std::size_t count = std::min(most, buffer.size());
  if (count == 0) return 0;
  const ssize_t n = ::read(master_.get(), buffer.data(), count);
  if (n <= 0) return 0;  // nothing waiting (EAGAIN), or no host
  from_host_.insert(from_host_.end(), buffer.begin(), buffer.begin() + n);
  start_feeding();
  return static_cast<std::size_t>(n);
}

void UartBridge::start_feeding() {
  // A second timer would send bytes out of step with the line, so a running one is left to pick up
  // the new bytes itself.
  if (feeding_ || from_host_.empty()) return;
  const avr_cycle_count_t now = chip_.avr()->cycle;
  const auto free_at = static_cast<avr_cycle_count_t>(std::ceil(line_free_));
  // With the line free at 250.4 and now at 200, the delay is 251 - 200 = 51 cycles; an idle line
  // starts on the next cycle.
  const avr_cycle_count_t delay = free_at > now ? free_at - now : 1;
  avr_cycle_timer_register(chip_.avr(), delay, &UartBridge::feed, this);
  feeding_ = true;
}

// The start bit of the host's next byte.
void UartBridge::feed_one(avr_cycle_count_t when) {
  follow_settings();
  std::uint8_t byte = from_host_.front();
  from_host_.pop_front();
  host_rate_ = current_host_rate();
  const double host_frame =
      host_rate_ > 0 ? 10.0 * chip_.frequency() / host_rate_ : static_cast<double>(line_frame());
  // The fraction is kept because it adds up: at 16 MHz and 115200 baud a frame is 1388.89 cycles.
  // After a pause the frame counts from `when`, not from the old end.
  line_free_ = std::max(line_free_, static_cast<double>(when)) + host_frame;
  // A lost byte has still used its time on the line, but does not advance host_bytes, by which the
  // noisy and flipped bytes are counted.
  if (!avr_regbit_get(chip_.avr(), uart_.rxen)) {
    ++counters_.lost;
    return;
  }
  // The rate cannot be zero here: RXEN is on, so follow_settings has just filled setting_.
  const double bit_cycles = static_cast<double>(chip_.frequency()) / setting_.rate;
  ++counters_.host_bytes;
  if (counters_.host_bytes == flipped_byte_) byte ^= 1;
  receiver_.start_bit(byte, host_rate_ / setting_.rate, !from_host_.empty(), bit_cycles,
                      setting_.double_speed, counters_.host_bytes == noisy_byte_);
  log('h', byte, when);
}

avr_cycle_count_t UartBridge::feed(avr_t*, avr_cycle_count_t when, void* param) {
  auto* self = static_cast<UartBridge*>(param);
  if (self->wait_for_receiver_) {
    // Looks again one frame later, leaving the queue untouched.
    if (!avr_regbit_get(self->chip_.avr(), self->uart_.rxen)) return when + self->line_frame();
    self->wait_for_receiver_ = false;
  }
  self->feed_one(when);
  if (self->from_host_.empty()) {
    self->feeding_ = false;
    return 0;
  }
  // A timer's return value is its next cycle, with 0 ending it; the next one must lie after
  // `when`.
  return std::max<avr_cycle_count_t>(when + 1,
                                     static_cast<avr_cycle_count_t>(std::ceil(self->line_free_)));
}

void UartBridge::on_output(avr_irq_t*, std::uint32_t value, void* param) {
  auto* self = static_cast<UartBridge*>(param);
  self->follow_settings();
  self->to_host_.push_back(static_cast<std::uint8_t>(value));
  if (!self->delivering_) {
    // Only the first byte of a burst registers the timer; deliver then keeps itself going until
    // the queue is empty.
    avr_cycle_timer_register(self->chip_.avr(), self->frame_, &UartBridge::deliver, self);
    self->delivering_ = true;
  }
}

avr_cycle_count_t UartBridge::deliver(avr_t*, avr_cycle_count_t when, void* param) {
  auto* self = static_cast<UartBridge*>(param);
  // The queue holds at least one byte here, since the timer ends with the last one and a reset
  // clears both.
  const std::uint8_t byte = self->to_host_.front();
  self->to_host_.pop_front();
  // Nobody listening (no host, or a full buffer) loses the byte, as on a real line.
  [[maybe_unused]] const ssize_t n = ::write(self->master_.get(), &byte, 1);
  ++self->counters_.chip_bytes;
  // Logged one frame back, at the byte's start, to match the host's bytes, which are logged at
  // their start bit.
  self->log('c', byte, when - self->frame_);
  if (self->to_host_.empty()) {
    self->delivering_ = false;
    return 0;
  }
  return when + self->frame_;
}

void UartBridge::trace_page(char kind, std::uint32_t address) {
  if (!trace_) return;
  std::fprintf(trace_.get(), "%llu %c %05x\n", static_cast<unsigned long long>(chip_.cycles()),
               kind, address);
}

void UartBridge::after_reset() {
  // simavr dropped every timer; bytes on their way out are cut off with the UART.
  feeding_ = false;
  delivering_ = false;
  to_host_.clear();
  // The cycle count starts again from 0, so an old value such as 5,000,000 would hold the host's
  // bytes back until the new count got there. Those bytes stay queued through the reset, and
  // start_feeding gives them a new timer.
  line_free_ = 0;
  receiver_.reset();
  follow_settings();
  start_feeding();
}

}  // namespace simchip
