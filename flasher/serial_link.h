// The byte link to the bootloader: paced sends, tick timeouts, the one-wire echo
// counter, the link CRC, command framing and the CRC check exchange.
#pragma once

#include <cstdint>
#include <memory>

#include "flasher/com_ports.h"
#include "flasher/platform/clock.h"
#include "flasher/platform/serial_port.h"
#include "flasher/platform/stop.h"
#include "flasher/protocol.h"

namespace flasher {

// The UART's clock: up to it, the line runs at this rate divided by an integer divisor.
inline constexpr std::uint32_t kUartClock = 115200;
inline constexpr std::uint32_t kMinBaud = 2;
// The highest rate without "-F"; with it, a faster rate runs as it is.
inline constexpr std::uint32_t kMaxBaud = kUartClock;
inline constexpr std::uint32_t kDefaultBaud = kMaxBaud;

class SerialLink {
 public:
  SerialLink(Clock& clock, StopToken& stop, PortOpener open_port)
      : clock_(clock), stop_(stop), open_port_(std::move(open_port)) {}

  // Settings fixed by the connection before uart_init: the port (its number and its
  // UART's base) and the rate.
  ComPort port = kBuiltinTargetPort;
  std::uint32_t baud_rate = kDefaultBaud;

  // Opens the port and sets it up for the baud rate with empty buffers, at
  // line_rate_for(baud_rate). Throws PortError.
  void uart_init();
  bool is_open() const { return port_ != nullptr; }
  // Waits until everything sent has left the line.
  void drain() { port_->drain_output(); }
  // What is sent from now on goes out until `limit` at most (SerialPort::limit_output).
  void limit_output(Micros limit) { port_->limit_output(limit); }
  // Waits until everything sent has left the line, then drops whatever has arrived
  // unasked, so that the answer to what is sent next is a fresh one. On a one-wire line
  // it first takes the echoes still owed, each within the answer wait.
  void drop_unasked();

  void send_byte(std::uint8_t byte);
  // The received byte 0..255, or -1 when none came within `timeout` ticks. Takes a
  // pending stop request first (StopRequest).
  int receive_byte(std::int16_t timeout);
  void update_link_crc(std::uint8_t byte) { link_crc_ = crc16_update(link_crc_, byte); }
  void send_command(std::uint8_t code);
  // 0: the bootloader confirms the CRC; 1: it does not, or stays silent; 2: it has no CRC check.
  int check_crc();
  // Sends a data byte of a stream, escaped where needed.
  void send_data_byte(std::uint8_t byte);

  std::uint16_t link_crc() const { return link_crc_; }
  std::int16_t one_wire_echo() const { return one_wire_echo_; }
  void set_one_wire() { one_wire_echo_ = 1; }

  static std::uint16_t divisor_for(std::uint32_t baud) {
    return static_cast<std::uint16_t>(kUartClock / baud);
  }
  // The rate the line runs at: kUartClock divided by the integer divisor, or a rate
  // above kUartClock (which only "-F" lets through) as it is.
  static std::uint32_t line_rate_for(std::uint32_t baud) {
    return baud > kUartClock ? baud : kUartClock / divisor_for(baud);
  }

 private:
  void take_owed_echoes();

  Clock& clock_;
  StopToken& stop_;
  PortOpener open_port_;
  std::unique_ptr<SerialPort> port_;
  std::int16_t one_wire_echo_ = 0;
  std::uint16_t link_crc_ = 0;
};

}  // namespace flasher
