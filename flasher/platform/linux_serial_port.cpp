// The termios2 interface of <asm/termbits.h> gives exact rates (BOTHER); it declares its
// own struct termios, so this file stays away from glibc's <termios.h>. Linux only.
#include "flasher/platform/linux_serial_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "flasher/platform/posix_stop.h"

namespace flasher {
namespace {

// How long closing the port waits for pending output to leave the line.
constexpr Micros kCloseWait = std::chrono::seconds(2);
// A UART frame survives about this rate difference between the two ends (in percent).
constexpr std::uint32_t kRateTolerancePercent = 2;

const char* const kInUse = "port is in use by another program";

std::string label(const std::string& com_name, const std::string& device) {
  return com_name + " (" + device + ")";
}

std::string adapter_hint(const std::string& com_name) {
  return "set FLASHER_" + com_name + " to your adapter, e.g. /dev/ttyUSB0";
}

// The group that may open the device, for the permission hint; "" when it cannot be told.
std::string device_group(const std::string& device) {
  struct stat status {};
  if (::stat(device.c_str(), &status) != 0) return "";
  if (const group* owner = ::getgrgid(status.st_gid)) return owner->gr_name;
  return std::to_string(status.st_gid);
}

std::string open_failure(int error, const std::string& com_name, const std::string& device) {
  std::string text = std::strerror(error);
  switch (error) {
    case EACCES:
    case EPERM:
      return text + " (" + permission_hint(device, device_group(device)) + ")";
    case EBUSY:
      return kInUse;
    case ENOENT:
      return text + " (plug the adapter in, or " + adapter_hint(com_name) + ")";
    case ENXIO:
    case ENODEV:
    case EIO:
      return text + " (no serial port hardware behind it; " + adapter_hint(com_name) + ")";
    default:
      return text;
  }
}

bool within_tolerance(std::uint32_t actual, std::uint32_t wanted) {
  const std::uint64_t difference = actual > wanted ? actual - wanted : wanted - actual;
  return difference * 100 <= std::uint64_t{wanted} * kRateTolerancePercent;
}

// A pseudo-terminal or a driver without modem lines refuses these requests.
bool not_supported(int error) {
  return error == ENOTTY || error == EINVAL;
}

}  // namespace

std::string permission_hint(const std::string& device, const std::string& group) {
  if (group.empty()) return "your user may not open " + device;
  if (group == "root") return device + " belongs to group root: only the administrator may open it";
  return device + " belongs to group " + group + ": add your user to it with sudo usermod -aG " +
         group + " $USER, then log in again";
}

bool LinuxSerialPort::ExclusiveUse::take(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  ::ioctl(fd, TIOCEXCL);
  fd_ = fd;
  return true;
}

LinuxSerialPort::ExclusiveUse::~ExclusiveUse() {
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCNXCL);
  ::flock(fd_, LOCK_UN);
}

std::unique_ptr<LinuxSerialPort> LinuxSerialPort::open(const std::string& com_name,
                                                       const std::string& device, Clock& clock,
                                                       StopToken& stop) {
  UniqueFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    throw PortError("Cannot open " + label(com_name, device) + ": " +
                    open_failure(errno, com_name, device));
  }
  std::unique_ptr<LinuxSerialPort> port(
      new LinuxSerialPort(com_name, device, std::move(fd), clock, stop));
  if (!::isatty(port->fd_.get())) throw port->cannot_open("not a serial port (no tty device)");
  port->take_exclusive();
  port->check_uart();
  return port;
}

LinuxSerialPort::LinuxSerialPort(const std::string& com_name, const std::string& device,
                                 UniqueFd fd, Clock& clock, StopToken& stop)
    : com_name_(com_name),
      device_(device),
      fd_(std::move(fd)),
      clock_(clock),
      stop_(stop),
      output_(clock, *this) {}

// Gives pending output a short while to leave; what is still there then is dropped, so
// that closing does not wait for the driver's own (much longer) limit.
LinuxSerialPort::~LinuxSerialPort() {
  try {
    if (output_.finish(clock_.now() + kCloseWait)) return;
  } catch (...) {
    // A stop request or a lost device: nothing more will go out.
  }
  ::ioctl(fd_.get(), TCFLSH, TCOFLUSH);
}

PortError LinuxSerialPort::cannot_open(const std::string& reason) const {
  return PortError("Cannot open " + label(com_name_, device_) + ": " + reason);
}

PortError LinuxSerialPort::lost(const std::string& reason) const {
  return PortError("Lost " + label(com_name_, device_) + ": " + reason);
}

void LinuxSerialPort::take_exclusive() {
  if (!exclusive_.take(fd_.get())) throw cannot_open(kInUse);
}

// A /dev/ttyS* node exists for every possible UART; one without hardware reports type
// PORT_UNKNOWN. Pseudo-terminals and most USB adapters do not answer at all, which is fine.
void LinuxSerialPort::check_uart() {
  serial_struct info{};
  if (::ioctl(fd_.get(), TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN) {
    throw cannot_open("no UART behind this device (" + adapter_hint(com_name_) + ")");
  }
}

void LinuxSerialPort::configure(std::uint32_t baud) {
  set_line(baud);
  lower_modem_lines();
  flush(TCIOFLUSH);
  received_pos_ = received_count_ = 0;
  output_.set_baud(baud);
}

// Raw 8N1 without flow control at exactly `baud`; reads never wait in the driver.
void LinuxSerialPort::set_line(std::uint32_t baud) {
  const std::string failure =
      "Cannot set " + label(com_name_, device_) + " to " + std::to_string(baud) + " Baud: ";
  termios2 line{};
  if (::ioctl(fd_.get(), TCGETS2, &line) != 0) throw PortError(failure + std::strerror(errno));
  line.c_iflag = 0;
  line.c_oflag = 0;
  line.c_lflag = 0;
  line.c_cflag = CS8 | CREAD | CLOCAL | BOTHER;
  line.c_ispeed = baud;
  line.c_ospeed = baud;
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  if (::ioctl(fd_.get(), TCSETS2, &line) != 0) throw PortError(failure + std::strerror(errno));
  termios2 actual{};
  if (::ioctl(fd_.get(), TCGETS2, &actual) != 0) throw PortError(failure + std::strerror(errno));
  if (!within_tolerance(actual.c_ospeed, baud)) {
    throw PortError(failure + "the driver runs the line at " + std::to_string(actual.c_ospeed) +
                    " Baud instead");
  }
}

void LinuxSerialPort::lower_modem_lines() {
  const int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd_.get(), TIOCMBIC, &lines) != 0 && !not_supported(errno)) {
    throw lost(std::strerror(errno));
  }
}

void LinuxSerialPort::flush(int queues) {
  if (::ioctl(fd_.get(), TCFLSH, queues) != 0) throw lost(std::strerror(errno));
}

void LinuxSerialPort::write(std::span<const std::uint8_t> bytes) {
  output_.write(bytes);
}

void LinuxSerialPort::drain_output() {
  output_.drain();
}

void LinuxSerialPort::discard_input() {
  received_pos_ = received_count_ = 0;
  flush(TCIFLUSH);
}

std::optional<std::uint8_t> LinuxSerialPort::read_byte(Micros deadline) {
  for (;;) {
    output_.pump();
    if (received_pos_ < received_count_) return received_[received_pos_++];
    // Pending output keeps going out while the wait lasts.
    const short events = wait_port(output_.wants_room() ? POLLIN | POLLOUT : POLLIN,
                                   std::min(deadline, output_.next_due()));
    if (events & POLLIN) {
      fill_receive_buffer();
    } else if (clock_.now() >= deadline) {
      return std::nullopt;
    }
  }
}

std::size_t LinuxSerialPort::try_write(std::span<const std::uint8_t> bytes) {
  const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
  if (written >= 0) return static_cast<std::size_t>(written);
  if (errno != EAGAIN && errno != EINTR) throw lost(std::strerror(errno));
  return 0;
}

std::optional<std::size_t> LinuxSerialPort::output_queue() {
  int queued = 0;
  if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

bool LinuxSerialPort::wait(Micros until, bool for_room) {
  return (wait_port(for_room ? POLLOUT : 0, until) & POLLOUT) != 0;
}

void LinuxSerialPort::fill_receive_buffer() {
  const ssize_t count = ::read(fd_.get(), received_.data(), received_.size());
  if (count > 0) {
    received_pos_ = 0;
    received_count_ = static_cast<std::size_t>(count);
    return;
  }
  if (count == 0) throw lost("the device hung up (adapter unplugged?)");
  if (errno != EAGAIN && errno != EINTR) throw lost(std::strerror(errno));
}

// Waits for the events on the port until `until` (a clock time) and returns what came.
// Throws StopRequest for a stop request, PortError when the device is gone.
short LinuxSerialPort::wait_port(short events, Micros until) {
  pollfd port{fd_.get(), events, 0};
  const Micros now = clock_.now();
  const Micros timeout =
      until == Micros::max() ? kNoTimeout : (until > now ? until - now : Micros::zero());
  if (wait_fds(&port, 1, timeout, stop_) < 0) {
    if (errno != EINTR) throw lost(std::strerror(errno));
    stop_.check();
    return 0;
  }
  if ((port.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(port.revents & POLLIN)) {
    throw lost("the device hung up (adapter unplugged?)");
  }
  if (port.revents & POLLOUT) output_.room_available();
  return port.revents;
}

}  // namespace flasher
