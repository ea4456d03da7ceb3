// A serial port on a POSIX system: a tty device in raw 8N1 mode at an exact rate (the
// OS's part, serial_line.h), taken for this process alone, with output paced to the line
// and every wait in wait_fds, so that a stop request ends it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/unique_fd.h"
#include "flasher/com_ports.h"
#include "flasher/platform/clock.h"
#include "flasher/platform/paced_output.h"
#include "flasher/platform/serial_port.h"
#include "flasher/platform/stop.h"

namespace flasher {

// What to do about a device the user may not open, from the group it belongs to ("" when
// that cannot be told): join that group, unless only root may open it.
std::string permission_hint(const std::string& device, const std::string& group);

class PosixSerialPort final : public SerialPort, private LineDriver {
 public:
  // Opens the device of COM n and takes it for this process alone. Throws PortError
  // naming the port, the device and the reason, with a hint that never asks for the
  // variable the user has set.
  static std::unique_ptr<PosixSerialPort> open(const ComEntry& port, Clock& clock, StopToken& stop);

  // Hands over what is still pending (waiting a short while at most) and lets the
  // device go.
  ~PosixSerialPort() override;

  void configure(std::uint32_t baud) override;
  void write(std::span<const std::uint8_t> bytes) override;
  void drain_output() override;
  void limit_output(Micros limit) override;
  void discard_input() override;
  std::optional<std::uint8_t> read_byte(Micros deadline) override;

 private:
  // The device taken with flock and TIOCEXCL, given back on destruction.
  class ExclusiveUse {
   public:
    ExclusiveUse() = default;
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;
    ~ExclusiveUse();
    // False when another program holds the device.
    bool take(int fd);

   private:
    int fd_ = -1;
  };

  static constexpr std::size_t kReadChunk = 256;

  PosixSerialPort(const std::string& com_name, const std::string& device, common::UniqueFd fd,
                  Clock& clock, StopToken& stop);

  // What the paced output needs of the driver.
  std::size_t try_write(std::span<const std::uint8_t> bytes) override;
  std::optional<std::size_t> output_queue() override;
  void discard_output() override;
  bool wait(Micros until, bool for_room) override;

  void take_exclusive();
  void set_line(std::uint32_t baud);
  void lower_modem_lines();
  void flush(int queues);

  PortError cannot_open(const std::string& reason) const;
  PortError lost(const std::string& reason) const;
  PortError cannot_set(std::uint32_t baud, const std::string& reason) const;

  void fill_receive_buffer();
  short wait_port(short events, Micros until);

  std::string com_name_;
  std::string device_;
  common::UniqueFd fd_;
  ExclusiveUse exclusive_;
  Clock& clock_;
  StopToken& stop_;
  PacedOutput output_;

  std::array<std::uint8_t, kReadChunk> received_{};
  std::size_t received_pos_ = 0;
  std::size_t received_count_ = 0;
};

}  // namespace flasher
