// A serial port on this OS: a tty device in raw 8N1 mode at an exact rate, taken for
// this process alone, with output paced to the line and every wait in ppoll.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "flasher/platform/clock.h"
#include "flasher/platform/line_pacer.h"
#include "flasher/platform/serial_port.h"
#include "flasher/platform/unique_fd.h"

namespace flasher {

class PosixSerialPort final : public SerialPort {
 public:
  // Opens `device` as the port called `com_name` ("COM2" names the variable
  // FLASHER_COM2 in hints), takes it for this process alone and checks that a UART is
  // behind it. Throws PortError naming the port, the device and the reason.
  static std::unique_ptr<PosixSerialPort> open(const std::string& com_name,
                                               const std::string& device, Clock& clock);

  // Hands over what is still pending (waiting a short while at most) and lets the
  // device go.
  ~PosixSerialPort() override;

  void configure(std::uint32_t baud) override;
  void write(std::span<const std::uint8_t> bytes) override;
  void drain_output() override;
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

  // While the line is busy, output is handed to the driver when it has room for this
  // many bytes (and kept in pending_, which holds as many, until then).
  static constexpr std::size_t kBatch = LinePacer::kAheadBytes * 3 / 4;  // the most pending
  static constexpr std::size_t kReadChunk = 256;

  PosixSerialPort(const std::string& com_name, const std::string& device, UniqueFd fd,
                  Clock& clock);

  void take_exclusive();
  void check_uart();
  void set_line(std::uint32_t baud);
  void lower_modem_lines();
  void flush(int queues);

  PortError cannot_open(const std::string& reason) const;
  PortError lost(const std::string& reason) const;

  void note_driver_queue(Micros now);
  std::size_t line_room(Micros now, std::size_t want);
  void write_pending(std::size_t count, Micros now);
  void hand_over_ready();
  bool hand_over_all(Micros limit);
  bool wait_line_free(Micros limit);
  void fill_receive_buffer();
  short wait_port(short events, Micros until);
  void finish_output() noexcept;

  std::string com_name_;
  std::string device_;
  UniqueFd fd_;
  ExclusiveUse exclusive_;
  Clock& clock_;
  LinePacer pacer_;

  std::array<std::uint8_t, kBatch> pending_{};
  std::size_t pending_count_ = 0;
  // The last write took fewer bytes than offered: wait for POLLOUT before the next.
  bool driver_full_ = false;

  std::array<std::uint8_t, kReadChunk> received_{};
  std::size_t received_pos_ = 0;
  std::size_t received_count_ = 0;
};

}  // namespace flasher
