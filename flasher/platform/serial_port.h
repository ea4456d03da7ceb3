// The serial line as the protocol code sees it. One implementation per platform
// (termios, Win32) plus the in-process simulated target; the protocol code never
// calls the OS itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "flasher/platform/clock.h"
#include "flasher/platform/stop.h"

namespace flasher {

// A port that cannot be opened or set up, or that was lost. The text names the port,
// the device and the OS reason, with a hint where one helps.
class PortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every wait of a port ends when a stop request is pending: the port then takes it
// (StopRequest).
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Sets the line to `baud` (the exact rate, also where the OS has no constant for it),
  // 8 data bits, no parity, 1 stop bit, no flow control, DTR and RTS off; empties
  // both buffers. Throws PortError.
  virtual void configure(std::uint32_t baud) = 0;

  // Hands the bytes over to the line. Output is paced to the line rate: it returns
  // once every byte is handed over and at most a small bound is ahead of the line.
  virtual void write(std::span<const std::uint8_t> bytes) = 0;

  // Waits until everything handed over has left the line.
  virtual void drain_output() = 0;

  // Bounds the output from now on: writes and drains wait until `limit` (a Clock time)
  // at most, and what has not left the line by then is dropped, from the driver's queue
  // too; later writes are dropped at once. Micros::max() lifts the bound.
  virtual void limit_output(Micros limit) = 0;

  // Drops every received byte that is waiting.
  virtual void discard_input() = 0;

  // The next received byte, if one is there before `deadline` (a Clock time);
  // a deadline that has passed already means a single look.
  virtual std::optional<std::uint8_t> read_byte(Micros deadline) = 0;
};

// The port number that stands for the built-in simulated target.
inline constexpr int kBuiltinTarget = 0;

// Opens COM n (1 to 4), or the built-in simulated target for kBuiltinTarget.
// Throws PortError.
using PortOpener = std::function<std::unique_ptr<SerialPort>(int com_number)>;

}  // namespace flasher
