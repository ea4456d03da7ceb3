// The termios2 interface of <asm/termbits.h> gives exact rates (BOTHER); it declares its
// own struct termios, so this file stays away from glibc's <termios.h>.
#include "flasher/platform/posix_serial_port.h"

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

#include "flasher/platform/posix_signals.h"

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

// The group that may open the device, for the permission hint.
std::string device_group(const std::string& device) {
  struct stat status {};
  if (::stat(device.c_str(), &status) == 0 && status.st_gid != 0) {
    if (const group* owner = ::getgrgid(status.st_gid)) return owner->gr_name;
  }
  return "dialout";
}

std::string open_failure(int error, const std::string& com_name, const std::string& device) {
  const std::string text = std::strerror(error);
  switch (error) {
    case EACCES:
    case EPERM: {
      const std::string group = device_group(device);
      return text + " (add your user to the " + group + " group: sudo usermod -aG " + group +
             " $USER, then log in again)";
    }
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

bool PosixSerialPort::ExclusiveUse::take(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  ::ioctl(fd, TIOCEXCL);
  fd_ = fd;
  return true;
}

PosixSerialPort::ExclusiveUse::~ExclusiveUse() {
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCNXCL);
  ::flock(fd_, LOCK_UN);
}

std::unique_ptr<PosixSerialPort> PosixSerialPort::open(const std::string& com_name,
                                                       const std::string& device, Clock& clock) {
  UniqueFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    throw PortError("Cannot open " + label(com_name, device) + ": " +
                    open_failure(errno, com_name, device));
  }
  std::unique_ptr<PosixSerialPort> port(
      new PosixSerialPort(com_name, device, std::move(fd), clock));
  if (!::isatty(port->fd_.get())) throw port->cannot_open("not a serial port (no tty device)");
  port->take_exclusive();
  port->check_uart();
  return port;
}

PosixSerialPort::PosixSerialPort(const std::string& com_name, const std::string& device,
                                 UniqueFd fd, Clock& clock)
    : com_name_(com_name), device_(device), fd_(std::move(fd)), clock_(clock) {}

PosixSerialPort::~PosixSerialPort() {
  finish_output();
}

PortError PosixSerialPort::cannot_open(const std::string& reason) const {
  return PortError("Cannot open " + label(com_name_, device_) + ": " + reason);
}

PortError PosixSerialPort::lost(const std::string& reason) const {
  return PortError("Lost " + label(com_name_, device_) + ": " + reason);
}

void PosixSerialPort::take_exclusive() {
  if (!exclusive_.take(fd_.get())) throw cannot_open(kInUse);
}

// A /dev/ttyS* node exists for every possible UART; one without hardware reports type
// PORT_UNKNOWN. Pseudo-terminals and most USB adapters do not answer at all, which is fine.
void PosixSerialPort::check_uart() {
  serial_struct info{};
  if (::ioctl(fd_.get(), TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN) {
    throw cannot_open("no UART behind this device (" + adapter_hint(com_name_) + ")");
  }
}

void PosixSerialPort::configure(std::uint32_t baud) {
  set_line(baud);
  lower_modem_lines();
  flush(TCIOFLUSH);
  pending_count_ = 0;
  driver_full_ = false;
  received_pos_ = received_count_ = 0;
  pacer_.set_baud(baud);
}

// Raw 8N1 without flow control at exactly `baud`; reads never wait in the driver.
void PosixSerialPort::set_line(std::uint32_t baud) {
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

void PosixSerialPort::lower_modem_lines() {
  const int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd_.get(), TIOCMBIC, &lines) != 0 && !not_supported(errno)) {
    throw lost(std::strerror(errno));
  }
}

void PosixSerialPort::flush(int queues) {
  if (::ioctl(fd_.get(), TCFLSH, queues) != 0) throw lost(std::strerror(errno));
}

void PosixSerialPort::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t count = std::min(bytes.size(), pending_.size() - pending_count_);
    std::copy_n(bytes.begin(), count, pending_.begin() + pending_count_);
    pending_count_ += count;
    bytes = bytes.subspan(count);
    // Never more than a batch waits here, so little is held back at low rates either.
    if (pending_count_ >= std::min(pending_.size(), pacer_.batch_bytes()))
      hand_over_all(Micros::max());
  }
}

void PosixSerialPort::drain_output() {
  hand_over_all(Micros::max());
  wait_line_free(Micros::max());
}

void PosixSerialPort::discard_input() {
  received_pos_ = received_count_ = 0;
  flush(TCIFLUSH);
}

std::optional<std::uint8_t> PosixSerialPort::read_byte(Micros deadline) {
  for (;;) {
    hand_over_ready();
    if (received_pos_ < received_count_) return received_[received_pos_++];
    // Pending output keeps going out while the wait lasts (a full driver reports POLLOUT).
    Micros wake = deadline;
    if (pending_count_ > 0 && !driver_full_)
      wake = std::min(wake, pacer_.room_at(pacer_.batch_bytes()));
    const short events = wait_port(driver_full_ ? POLLIN | POLLOUT : POLLIN, wake);
    if (events & POLLIN) {
      fill_receive_buffer();
    } else if (clock_.now() >= deadline) {
      return std::nullopt;
    }
  }
}

// Where the driver counts its output queue, a count beyond the time estimate means the
// line is slower than thought (a USB adapter's latency, say).
void PosixSerialPort::note_driver_queue(Micros now) {
  int queued = 0;
  if (::ioctl(fd_.get(), TIOCOUTQ, &queued) == 0 && queued > 0) {
    pacer_.driver_holds(now, static_cast<std::size_t>(queued));
  }
}

// What the driver may take at `now` without the line falling more than the pacer's
// bound behind; the driver is asked only when the time estimate leaves room for `want`.
std::size_t PosixSerialPort::line_room(Micros now, std::size_t want) {
  if (pacer_.room(now) < want) return 0;
  note_driver_queue(now);
  return pacer_.room(now);
}

void PosixSerialPort::write_pending(std::size_t count, Micros now) {
  const ssize_t written = ::write(fd_.get(), pending_.data(), count);
  if (written < 0) {
    if (errno != EAGAIN && errno != EINTR) throw lost(std::strerror(errno));
    driver_full_ = true;
    return;
  }
  const auto taken = static_cast<std::size_t>(written);
  driver_full_ = taken < count;
  pacer_.handed_over(now, taken);
  std::copy(pending_.begin() + taken, pending_.begin() + pending_count_, pending_.begin());
  pending_count_ -= taken;
}

// Hands over what is pending once the line is down to its last few bytes (or idle), so
// that a busy line gets few large writes and never runs dry while the caller keeps
// coming back. Never waits.
void PosixSerialPort::hand_over_ready() {
  if (pending_count_ == 0 || driver_full_) return;
  const Micros now = clock_.now();
  const std::size_t batch = pacer_.batch_bytes();
  const std::size_t room = line_room(now, batch);
  if (room >= batch) write_pending(std::min(room, pending_count_), now);
}

// Hands over everything pending, waiting for the line; false when `limit` came first.
bool PosixSerialPort::hand_over_all(Micros limit) {
  for (;;) {
    hand_over_ready();
    if (pending_count_ == 0) return true;
    if (clock_.now() >= limit) return false;
    if (driver_full_) {
      wait_port(POLLOUT, limit);
    } else {
      wait_port(0, std::min(limit, pacer_.room_at(pacer_.batch_bytes())));
    }
  }
}

// Waits until what was handed over has left the line; false when `limit` came first.
bool PosixSerialPort::wait_line_free(Micros limit) {
  for (;;) {
    const Micros now = clock_.now();
    if (now >= pacer_.line_free_at()) {
      note_driver_queue(now);
      if (now >= pacer_.line_free_at()) return true;
    }
    if (now >= limit) return false;
    wait_port(0, std::min(limit, pacer_.line_free_at()));
  }
}

void PosixSerialPort::fill_receive_buffer() {
  const ssize_t count = ::read(fd_.get(), received_.data(), received_.size());
  if (count > 0) {
    received_pos_ = 0;
    received_count_ = static_cast<std::size_t>(count);
    return;
  }
  if (count == 0) throw lost("the device hung up (adapter unplugged?)");
  if (errno != EAGAIN && errno != EINTR) throw lost(std::strerror(errno));
}

// Waits in ppoll for the events on the port until `until` (a clock time) and returns
// what came. Throws StopRequest for a stop request, PortError when the device is gone.
short PosixSerialPort::wait_port(short events, Micros until) {
  pollfd port{fd_.get(), events, 0};
  const Micros now = clock_.now();
  const Micros timeout =
      until == Micros::max() ? kNoTimeout : (until > now ? until - now : Micros::zero());
  if (wait_fds(&port, 1, timeout) < 0) {
    if (errno != EINTR) throw lost(std::strerror(errno));
    if (take_stop_request()) throw StopRequest{};
    return 0;
  }
  if ((port.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(port.revents & POLLIN)) {
    throw lost("the device hung up (adapter unplugged?)");
  }
  if (port.revents & POLLOUT) driver_full_ = false;
  return port.revents;
}

// Gives pending output a short while to leave; what is still there then is dropped, so
// that closing does not wait for the driver's own (much longer) limit.
void PosixSerialPort::finish_output() noexcept {
  try {
    const Micros limit = clock_.now() + kCloseWait;
    if (hand_over_all(limit) && wait_line_free(limit)) return;
  } catch (...) {
    // A stop request or a lost device: nothing more will go out.
  }
  ::ioctl(fd_.get(), TCFLSH, TCOFLUSH);
}

}  // namespace flasher
