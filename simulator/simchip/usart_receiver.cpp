#include "simulator/simchip/usart_receiver.h"

#include <sim_cycle_timers.h>
#include <sim_interrupts.h>
#include <sim_io.h>
#include <sim_regbit.h>

#include <cmath>

namespace simchip {

namespace {

constexpr std::size_t kBufferFrames = 2;
constexpr int kDataBits = 8;

// The datasheet's operational range of the receiver for `kDataBits` data bits and no
// parity: the slowest and the fastest incoming rate it takes, as ratios of its own.
struct Range {
  double slow;
  double fast;
};

Range operational_range(bool double_speed) {
  const double s = double_speed ? 8 : 16;      // samples per bit
  const double first = double_speed ? 4 : 8;   // first sample of the majority vote
  const double middle = double_speed ? 5 : 9;  // middle sample
  const double d = kDataBits;
  return {(d + 1) * s / (s - 1 + d * s + first), (d + 2) * s / ((d + 1) * s + middle)};
}

// The line level the receiver sees `position` of its own bit times after a start bit's
// edge, with the host sending `byte` at `ratio` times the receiver's rate.
bool level_at(double position, double ratio, std::uint8_t byte, bool followed) {
  const auto host_bit = static_cast<int>(std::floor(position * ratio));
  if (host_bit <= 0) return false;  // start bit
  if (host_bit <= kDataBits) return ((byte >> (host_bit - 1)) & 1) != 0;
  if (host_bit == kDataBits + 1) return true;     // stop bit
  return host_bit != kDataBits + 2 || !followed;  // idle, or the next start bit
}

std::uint8_t mask(avr_regbit_t bit) {
  return static_cast<std::uint8_t>(bit.mask << bit.bit);
}

}  // namespace

UsartReceiver::UsartReceiver(avr_t* avr, avr_uart_t& uart) : avr_(avr), uart_(uart) {
  // simavr refuses a second read handler on an address: these two take the place of its
  // own, and the status register's still runs first.
  auto& status = avr_->io[AVR_DATA_TO_IO(uart_.rxc.raised.reg)].r;
  status_read_ = status.c;
  status_param_ = status.param;
  status.c = &UsartReceiver::on_read_status;
  status.param = this;
  auto& data = avr_->io[AVR_DATA_TO_IO(uart_.r_udr)].r;
  data.c = &UsartReceiver::on_read_udr;
  data.param = this;
}

void UsartReceiver::start_bit(std::uint8_t byte, double ratio, bool followed, double bit_cycles,
                              bool double_speed, bool noisy_stop) {
  // A frame still in the shift register with the buffer full is overwritten now.
  if (shift_full_ && buffer_.size() >= kBufferFrames) {
    shift_full_ = false;
    overrun_pending_ = true;
    ++counters_.overruns;
  }
  Frame frame;
  for (int bit = 0; bit < kDataBits; ++bit) {
    if (level_at(bit + 1.5, ratio, byte, followed))
      frame.byte |= static_cast<std::uint8_t>(1 << bit);
  }
  const Range range = operational_range(double_speed);
  const bool stop_high = level_at(kDataBits + 1.5, ratio, byte, followed);
  frame.frame_error = noisy_stop || !stop_high || ratio < range.slow || ratio > range.fast;
  frame.done = avr_->cycle + static_cast<avr_cycle_count_t>((kDataBits + 1.5) * bit_cycles);
  const bool first = on_the_line_.empty();
  on_the_line_.push_back(frame);
  if (first) {
    avr_cycle_timer_register(avr_, frame.done - avr_->cycle, &UsartReceiver::on_stop_bit, this);
  }
}

avr_cycle_count_t UsartReceiver::on_stop_bit(avr_t*, avr_cycle_count_t when, void* param) {
  auto* self = static_cast<UsartReceiver*>(param);
  while (!self->on_the_line_.empty() && self->on_the_line_.front().done <= when) {
    if (self->shift_full_) {
      // Only when the host outruns the receiver so far that frames overlap.
      self->overrun_pending_ = true;
      ++self->counters_.overruns;
    }
    self->shift_ = self->on_the_line_.front();
    self->shift_full_ = true;
    self->on_the_line_.pop_front();
    if (self->shift_.frame_error) ++self->counters_.frame_errors;
    self->take_into_buffer();
  }
  return self->on_the_line_.empty() ? 0 : self->on_the_line_.front().done;
}

void UsartReceiver::take_into_buffer() {
  if (shift_full_ && buffer_.size() < kBufferFrames) {
    shift_.overrun = overrun_pending_;
    overrun_pending_ = false;
    buffer_.push_back(shift_);
    shift_full_ = false;
  }
  show_flags();
}

// RXC while the buffer holds a frame (also as an interrupt, for firmware that takes
// one); FE, DOR and UPE belong to the frame at the buffer's head.
void UsartReceiver::show_flags() {
  if (buffer_.empty()) {
    avr_clear_interrupt(avr_, &uart_.rxc);
    avr_regbit_clear(avr_, uart_.rxc.raised);
  } else if (!avr_regbit_get(avr_, uart_.rxc.raised)) {
    avr_raise_interrupt(avr_, &uart_.rxc);
    avr_regbit_set(avr_, uart_.rxc.raised);
  }
  std::uint8_t& status = avr_->data[uart_.rxc.raised.reg];
  status &= static_cast<std::uint8_t>(~(mask(uart_.fe) | mask(uart_.dor) | mask(uart_.upe)));
  if (!buffer_.empty()) {
    if (buffer_.front().frame_error) status |= mask(uart_.fe);
    if (buffer_.front().overrun) status |= mask(uart_.dor);
  }
}

std::uint8_t UsartReceiver::on_read_udr(avr_t* avr, avr_io_addr_t addr, void* param) {
  auto* self = static_cast<UsartReceiver*>(param);
  std::uint8_t value = 0;
  if (!self->buffer_.empty()) {
    value = self->buffer_.front().byte;
    self->buffer_.pop_front();
  }
  avr->data[addr] = value;
  self->take_into_buffer();
  return value;
}

std::uint8_t UsartReceiver::on_read_status(avr_t* avr, avr_io_addr_t addr, void* param) {
  auto* self = static_cast<UsartReceiver*>(param);
  if (self->status_read_ != nullptr) self->status_read_(avr, addr, self->status_param_);
  self->show_flags();
  return avr->data[addr];
}

void UsartReceiver::reset() {
  avr_cycle_timer_cancel(avr_, &UsartReceiver::on_stop_bit, this);
  on_the_line_.clear();
  buffer_.clear();
  shift_full_ = false;
  overrun_pending_ = false;
  show_flags();
}

}  // namespace simchip
