// A serial port on Windows: \\.\COMn opened for this process alone, 8N1 without flow
// control at the rate asked for (read back, and refused when the driver runs another),
// DTR and RTS off, output paced to the line, reads with the driver's timeouts in short
// slices so that a stop request ends every wait.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/win32_handle.h"
#include "flasher/com_ports.h"
#include "flasher/platform/clock.h"
#include "flasher/platform/paced_output.h"
#include "flasher/platform/serial_port.h"
#include "flasher/platform/stop.h"

namespace flasher {

// The text for a port that cannot be opened: the system's text with a hint; for a port
// that is not there, what is (`present`, "Present: COM7 = ...", or "").
std::string open_failure(DWORD error, const ComEntry& port, const std::string& present);

// The line's settings, every field set: 8N1 at `baud`, binary, no flow control of any
// kind, DTR and RTS off, no character handling, and valid, distinct flow-control
// characters and limits (unused, but checked by drivers).
DCB line_settings(std::uint32_t baud);

// How long a write may take in the driver before it ends early: a margin, plus the line
// time of what may be ahead of the line and the batch behind it at this rate.
DWORD write_timeout_ms(std::uint32_t baud);

class Win32SerialPort final : public SerialPort, private LineDriver {
 public:
  // Opens the device of COM n. Throws PortError naming the port, the device and the
  // reason, with a hint (and the ports that are `present` for one that is not there).
  static std::unique_ptr<Win32SerialPort> open(const ComEntry& port, const std::string& present,
                                               Clock& clock, StopToken& stop);

  // Hands over what is still pending (waiting a short while at most) and lets the
  // port go.
  ~Win32SerialPort() override;

  void configure(std::uint32_t baud) override;
  void write(std::span<const std::uint8_t> bytes) override;
  void drain_output() override;
  void limit_output(Micros limit) override;
  void discard_input() override;
  std::optional<std::uint8_t> read_byte(Micros deadline) override;

 private:
  static constexpr std::size_t kReadChunk = 256;

  Win32SerialPort(std::string com_name, std::string device, common::UniqueHandle handle,
                  Clock& clock, StopToken& stop);

  // What the paced output needs of the driver.
  std::size_t try_write(std::span<const std::uint8_t> bytes) override;
  std::optional<std::size_t> output_queue() override;
  void discard_output() override;
  bool wait(Micros until, bool for_room) override;

  void set_line(std::uint32_t baud);
  void lower_modem_lines();
  // Reads what the driver has, waiting up to `wait_ms` for the first byte (0: a look).
  void fill_receive_buffer(DWORD wait_ms);
  void set_read_timeouts(DWORD wait_ms);
  // The driver's timeouts: a read waits up to `read_wait_ms` for its first byte, a
  // write ends after `write_ms`.
  void set_timeouts(DWORD read_wait_ms, DWORD write_ms);
  // Gives the driver those timeouts even where it has them already, and notes them;
  // false where the driver refuses them (::GetLastError() says why).
  bool apply_timeouts(DWORD read_wait_ms, DWORD write_ms);

  PortError lost(const std::string& reason) const;

  std::string com_name_;
  std::string device_;
  common::UniqueHandle handle_;
  Clock& clock_;
  StopToken& stop_;
  PacedOutput output_;
  std::optional<DWORD> read_timeout_ms_;
  DWORD write_timeout_ms_ = 0;      // for the rate
  DWORD write_timeout_set_ms_ = 0;  // what the driver has, less near an output limit

  std::array<std::uint8_t, kReadChunk> received_{};
  std::size_t received_pos_ = 0;
  std::size_t received_count_ = 0;
};

}  // namespace flasher
