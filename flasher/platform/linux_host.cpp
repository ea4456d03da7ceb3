#include "flasher/platform/linux_host.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "flasher/platform/host.h"
#include "flasher/platform/linux_com_map.h"
#include "flasher/platform/posix_clock.h"
#include "flasher/platform/posix_console.h"
#include "flasher/platform/posix_input_file.h"
#include "flasher/platform/posix_serial_port.h"
#include "flasher/platform/posix_stop.h"
#include "flasher/platform/serial_port_texts.h"

namespace flasher {

std::string own_program_path(const std::string& argv0) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return argv0;
    // readlink adds no terminating zero and does not report truncation, so only a result shorter
    // than the buffer is surely whole: 255 bytes in 256 are accepted, 256 are read again with 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);  // the link may have been cut short
  }
}

std::string device_root() {
  const char* root = std::getenv("FLASHER_DEVICE_ROOT");
  return root != nullptr ? root : "";
}

ComEntry com_device(int com_number) {
  return linux_com_map(device_root()).resolve(com_number);
}

std::unique_ptr<SerialPort> open_com_port(int com_number, Clock& clock, StopToken& stop) {
  const ComEntry port = com_device(com_number);
  if (uart_missing(device_root(), port.device)) {
    throw cannot_open(com_name(com_number), port.device,
                      "no UART behind this device (flasher -L lists the ports that are there)");
  }
  return PosixSerialPort::open(port, clock, stop);
}

std::string com_map_text() {
  return linux_com_map(device_root()).listing();
}

namespace {

class LinuxHost final : public Host {
 public:
  explicit LinuxHost(std::string argv0) : argv0_(std::move(argv0)), clock_(stop_), console_(stop_) {
    install_stop_signals(stop_, restore_terminal_now);
  }
  ~LinuxHost() override { remove_stop_signals(); }

  Clock& clock() override { return clock_; }
  Console& console() override { return console_; }
  StopToken& stop() override { return stop_; }

  std::unique_ptr<SerialPort> open_serial_port(int com_number) override {
    return open_com_port(com_number, clock_, stop_);
  }
  std::unique_ptr<InputFile> open_file(const std::string& name) override {
    return open_input_file(name, stop_);
  }
  std::string program_path() override { return own_program_path(argv0_); }
  std::string com_map() override { return com_map_text(); }

 private:
  std::string argv0_;
  // Must stay declared before clock_ and console_: members are initialised in declaration order,
  // and both constructors are passed this token.
  StopToken stop_;
  PosixClock clock_;
  PosixConsole console_;
};

}  // namespace

std::unique_ptr<Host> make_host(const char* argv0) {
  // A null argv0 becomes an empty string, since constructing std::string from null is undefined.
  return std::make_unique<LinuxHost>(argv0 != nullptr ? argv0 : "");
}

}  // namespace flasher
