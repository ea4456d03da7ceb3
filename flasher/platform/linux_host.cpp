#include "flasher/platform/linux_host.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "flasher/platform/host.h"
#include "flasher/platform/linux_serial_port.h"
#include "flasher/platform/posix_clock.h"
#include "flasher/platform/posix_console.h"
#include "flasher/platform/posix_input_file.h"
#include "flasher/platform/posix_stop.h"

namespace flasher {

std::string own_program_path(const std::string& argv0) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return argv0;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);  // the link may have been cut short
  }
}

std::string com_device(int com_number) {
  const std::string variable = "FLASHER_COM" + std::to_string(com_number);
  const char* device = std::getenv(variable.c_str());
  if (device != nullptr && *device != '\0') return device;
  return "/dev/ttyS" + std::to_string(com_number - 1);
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
    return LinuxSerialPort::open("COM" + std::to_string(com_number), com_device(com_number), clock_,
                                 stop_);
  }
  std::unique_ptr<InputFile> open_file(const std::string& name) override {
    return open_input_file(name, stop_);
  }
  std::string program_path() override { return own_program_path(argv0_); }

 private:
  std::string argv0_;
  StopToken stop_;
  PosixClock clock_;
  PosixConsole console_;
};

}  // namespace

std::unique_ptr<Host> make_host(const char* argv0) {
  return std::make_unique<LinuxHost>(argv0 != nullptr ? argv0 : "");
}

}  // namespace flasher
