// The chip's UART on a pseudo-terminal. The host's bytes go out back to back at the
// host's own rate (the one it set on its terminal, or a fixed one) into the chip's
// receiver (UsartReceiver: two frames of buffer and the shift register, frame errors
// where the two rates part too far); the chip's bytes reach the host when their frame,
// at the rate the firmware set, has ended.
#pragma once

#include <avr_uart.h>
#include <sim_avr.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "simulator/simchip/avr_chip.h"
#include "simulator/simchip/usart_receiver.h"

namespace simchip {

struct LineCounters {
  std::uint64_t host_bytes = 0;  // reached the UART
  std::uint64_t chip_bytes = 0;  // reached the host
  std::uint64_t lost = 0;        // came while the receiver was off
};

class UartBridge {
 public:
  // Opens a new pseudo-terminal for UART `name` of `chip`; with `trace`, every byte is
  // logged there. The host sends at `host_baud`, or with 0 at the rate it set on its
  // terminal (the chip's own rate while it set none).
  UartBridge(AvrChip& chip, char name, const std::string& trace, std::uint32_t host_baud);
  // Noise breaks the stop bit of the host's `count`-th byte (from 1; 0: none).
  void break_stop_bit_of(std::uint64_t count) { noisy_byte_ = count; }
  // Noise flips the lowest data bit of the host's `count`-th byte, with a sound frame.
  void flip_bit_of(std::uint64_t count) { flipped_byte_ = count; }
  ~UartBridge();
  UartBridge(const UartBridge&) = delete;
  UartBridge& operator=(const UartBridge&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return master_.get(); }

  // Follows the firmware's UART settings; called before every byte and between runs of
  // instructions.
  void follow_settings();
  // Takes what the host has written, `most` bytes at the most; returns how many.
  std::size_t take_host_bytes(std::size_t most = SIZE_MAX);
  // How many more host bytes the running chip's line takes now: a small queue, as in a
  // serial adapter, so that a host never runs further ahead of a chip that the machine
  // simulates slower than real time than it could of a real one.
  std::size_t host_room() const {
    return from_host_.size() < kHostQueue ? kHostQueue - from_host_.size() : 0;
  }
  // The chip was reset: its UART starts afresh.
  void after_reset();
  // Notes a page erase ('E') or write ('W') that starts now, with the page's address, in
  // the trace.
  void trace_page(char kind, std::uint32_t address);
  // The host's bytes wait until the firmware turns its receiver on (once), as they would
  // behind a reset that the host itself gave just before it wrote them.
  void wait_for_receiver() { wait_for_receiver_ = true; }
  // Lets go of the pseudo-terminal's slave side, so that the master reports the moment
  // the last host closes it.
  void release_own_slave() { own_slave_ = common::UniqueFd(); }

  const LineCounters& counters() const { return counters_; }
  const ReceiverCounters& receiver() const { return receiver_.counters(); }
  // The host's rate when it last sent a byte.
  double host_rate() const { return host_rate_; }
  // The settings of the receiver when it was last on: divisor, double speed, the rate
  // they give and cycles per frame.
  struct Setting {
    std::uint32_t divisor = 0;
    bool double_speed = false;
    double rate = 0;
    avr_cycle_count_t frame = 0;
  };
  const Setting& setting() const { return setting_; }

 private:
  static constexpr std::size_t kHostQueue = 64;

  static avr_cycle_count_t feed(avr_t* avr, avr_cycle_count_t when, void* param);
  static avr_cycle_count_t deliver(avr_t* avr, avr_cycle_count_t when, void* param);
  static void on_output(avr_irq_t* irq, std::uint32_t value, void* param);

  // The host's bytes come at the rate the firmware set when its receiver was last on,
  // also while a reset has it off.
  avr_cycle_count_t line_frame() const { return setting_.frame ? setting_.frame : frame_; }
  void start_feeding();
  void feed_one(avr_cycle_count_t when);
  double current_host_rate() const;
  void log(char direction, std::uint8_t byte, avr_cycle_count_t at);

  AvrChip& chip_;
  avr_uart_t& uart_;
  common::UniqueFd master_;
  common::UniqueFd own_slave_;  // keeps the master readable between host programs
  std::string path_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_{nullptr, &std::fclose};

  avr_cycle_count_t frame_ = 0;
  Setting setting_;
  UsartReceiver receiver_;
  std::uint32_t fixed_host_baud_;
  double host_rate_ = 0;
  std::uint64_t noisy_byte_ = 0;
  std::uint64_t flipped_byte_ = 0;
  double line_free_ = 0;  // the host's next start bit, in cycles (exact, not rounded)
  std::deque<std::uint8_t> from_host_;
  bool feeding_ = false;
  bool wait_for_receiver_ = false;
  std::deque<std::uint8_t> to_host_;
  bool delivering_ = false;
  LineCounters counters_;
};

}  // namespace simchip
