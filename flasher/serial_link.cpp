#include "flasher/serial_link.h"

#include <string>

namespace flasher {

void SerialLink::uart_init() {
  if (!port_) port_ = open_port_(port.number);
  // Nothing sent earlier may still be leaving the line, and nothing stale may be read.
  port_->drain_output();
  port_->discard_input();
  port_->configure(line_rate_for(baud_rate));
}

void SerialLink::drop_unasked() {
  port_->drain_output();
  take_owed_echoes();
  port_->discard_input();
  // An echo that never came is not waited for again.
  if (one_wire_echo_ != 0) one_wire_echo_ = 1;
}

void SerialLink::take_owed_echoes() {
  // A USB adapter hands received bytes on milliseconds late: echoes may still be on
  // their way when the last byte has left, and one that came after the drop would be
  // taken for the answer to what is sent next.
  while (one_wire_echo_ > 1) {
    const Micros deadline = start_of_tick(std::uint64_t{ticks(clock_)} + kAnswerTicks);
    if (!port_->read_byte(deadline)) return;
    --one_wire_echo_;
  }
}

void SerialLink::send_byte(std::uint8_t byte) {
  if (one_wire_echo_ != 0) {
    if (one_wire_echo_ > 1) receive_byte(kLook);
    ++one_wire_echo_;
  }
  port_->write(std::span<const std::uint8_t>(&byte, 1));
  update_link_crc(byte);
}

int SerialLink::receive_byte(std::int16_t timeout) {
  stop_.check();
  // A timeout starts when what was sent before it has left the line, as with a UART
  // that holds one byte.
  if (timeout > 0) port_->drain_output();
  std::uint32_t t0 = ticks(clock_);
  for (;;) {
    // The wait ends when the tick count is `timeout` past t0 (one look for 0 or less).
    Micros deadline = timeout > 0
                          ? start_of_tick(std::uint64_t{t0} + static_cast<std::uint64_t>(timeout))
                          : Micros::min();
    std::optional<std::uint8_t> byte = port_->read_byte(deadline);
    if (!byte) return -1;
    if (one_wire_echo_ <= 1) return *byte;
    // Our own byte heard back on a one-wire line: drop it, and the wait starts again.
    --one_wire_echo_;
    if (timeout <= 0) return -1;
    t0 = ticks(clock_);
  }
}

void SerialLink::send_command(std::uint8_t code) {
  if (one_wire_echo_ != 0) one_wire_echo_ = 1;
  send_byte(ESCAPE);
  send_byte(code);
}

void SerialLink::send_data_byte(std::uint8_t byte) {
  if (needs_escape(byte)) {
    send_byte(ESCAPE);
    send_byte(escaped_form(byte));
  } else {
    send_byte(byte);
  }
}

int SerialLink::check_crc() {
  drop_unasked();
  send_command(CMD_CHECKCRC);
  if (receive_byte(kAnswerTicks) == ANS_BADCOMMAND) return 2;
  const std::uint16_t crc = link_crc_;
  send_byte(static_cast<std::uint8_t>(crc & 0xFF));
  send_byte(static_cast<std::uint8_t>(crc >> 8));
  return receive_byte(kAnswerTicks) == ANS_SUCCESS ? 0 : 1;
}

}  // namespace flasher
