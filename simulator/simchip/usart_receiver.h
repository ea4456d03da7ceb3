// The receiving half of an AVR USART as the chip has it, in place of simavr's, which
// keeps a deep queue and never loses a byte: a two-byte receive buffer and the shift
// register behind it. A frame ends in the shift register at its stop bit's sample; it
// moves on into the buffer when there is room, at once or as soon as the firmware reads
// UDR. A new start bit while the shift register still holds a frame and the buffer is
// full loses that frame and sets DOR on the next one the buffer takes.
//
// The host sends at its own exact rate, the receiver samples at the rate its divisor
// gives: each data bit is taken in the middle of the receiver's bit time, so a host that
// is too fast or too slow shifts bits, and a frame whose rate ratio lies outside the
// receiver's operational range (the datasheet's Rslow and Rfast for eight data bits) or
// whose stop bit samples low sets FE.
#pragma once

#include <avr_uart.h>
#include <sim_avr.h>

#include <cstdint>
#include <deque>

namespace simchip {

struct ReceiverCounters {
  std::uint64_t overruns = 0;      // frames lost in the shift register (DOR)
  std::uint64_t frame_errors = 0;  // frames taken with FE
};

class UsartReceiver {
 public:
  UsartReceiver(avr_t* avr, avr_uart_t& uart);
  UsartReceiver(const UsartReceiver&) = delete;
  UsartReceiver& operator=(const UsartReceiver&) = delete;

  // A frame of `byte` whose start bit begins now, sent at `ratio` times the receiver's
  // rate; `followed` when the next frame's start bit comes right after its stop bit.
  // `bit_cycles` is the receiver's bit time, `double_speed` its U2X mode; with
  // `noisy_stop`, noise on the line pulls the stop bit low.
  void start_bit(std::uint8_t byte, double ratio, bool followed, double bit_cycles,
                 bool double_speed, bool noisy_stop = false);
  // The chip was reset: buffer, shift register and flags are empty.
  void reset();
  // Frames waiting for the firmware: in the buffer and in the shift register.
  std::size_t unread() const { return buffer_.size() + (shift_full_ ? 1 : 0); }
  const ReceiverCounters& counters() const { return counters_; }

 private:
  struct Frame {
    std::uint8_t byte = 0;
    bool frame_error = false;
    bool overrun = false;
    avr_cycle_count_t done = 0;  // when its stop bit is sampled
  };

  static avr_cycle_count_t on_stop_bit(avr_t* avr, avr_cycle_count_t when, void* param);
  static std::uint8_t on_read_udr(avr_t* avr, avr_io_addr_t addr, void* param);
  static std::uint8_t on_read_status(avr_t* avr, avr_io_addr_t addr, void* param);

  void take_into_buffer();
  void show_flags();

  avr_t* avr_;
  avr_uart_t& uart_;
  avr_io_read_t status_read_ = nullptr;  // simavr's own handler of the status register
  void* status_param_ = nullptr;
  std::deque<Frame> on_the_line_;  // started, stop bit not yet sampled
  Frame shift_;
  bool shift_full_ = false;
  bool overrun_pending_ = false;
  std::deque<Frame> buffer_;  // at most two
  ReceiverCounters counters_;
};

}  // namespace simchip
