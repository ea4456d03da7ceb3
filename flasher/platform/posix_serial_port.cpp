#include "flasher/platform/posix_serial_port.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "flasher/platform/posix_stop.h"
#include "flasher/platform/serial_line.h"
#include "flasher/platform/serial_port_texts.h"

namespace flasher {
namespace {

// Where else to look, after `first`: the variable, unless the user has named the device
// with it already.
std::string adapter_hint(const std::string& first, const ComEntry& port) {
  if (port.from_variable) return "(" + first + "; flasher -L lists the ports that are there)";
  return "(" + first + ", or set " + com_variable_name(port.number) +
         " to your adapter, e.g. /dev/ttyUSB0)";
}

// The group that may open the device, for the permission hint; "" when it cannot be told.
std::string device_group(const std::string& device) {
  struct stat status {};
  if (::stat(device.c_str(), &status) != 0) return "";
  // A group without an entry in the group database is named by its number instead.
  if (const group* owner = ::getgrgid(status.st_gid)) return owner->gr_name;
  return std::to_string(status.st_gid);
}

std::string open_failure(int error, const ComEntry& port) {
  std::string text = std::strerror(error);
  switch (error) {
    case EACCES:
    case EPERM:
      return text + " (" + permission_hint(port.device, device_group(port.device)) + ")";
    case EBUSY:
      return kPortInUse;
    case ENOENT:
      return text + " " + adapter_hint("plug the adapter in", port);
    case ENXIO:
    case ENODEV:
    case EIO:
      return text + " " + adapter_hint("no serial port hardware behind it", port);
    default:
      return text;
  }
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

bool PosixSerialPort::ExclusiveUse::take(int fd) {
  // Only a lock held elsewhere counts as a refusal; if flock fails for another reason, the port
  // goes on with TIOCEXCL. fd_ is set only on success, so the destructor never releases a device
  // that was not taken here.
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

std::unique_ptr<PosixSerialPort> PosixSerialPort::open(const ComEntry& port, Clock& clock,
                                                       StopToken& stop) {
  const std::string com = com_name(port.number);
  common::UniqueFd fd(::open(port.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw flasher::cannot_open(com, port.device, open_failure(errno, port));
  std::unique_ptr<PosixSerialPort> opened(
      new PosixSerialPort(com, port.device, std::move(fd), clock, stop));
  if (!::isatty(opened->fd_.get())) throw opened->cannot_open("not a serial port (no tty device)");
  opened->take_exclusive();
  return opened;
}

PosixSerialPort::PosixSerialPort(const std::string& com_name, const std::string& device,
                                 common::UniqueFd fd, Clock& clock, StopToken& stop)
    : com_name_(com_name),
      device_(device),
      fd_(std::move(fd)),
      clock_(clock),
      stop_(stop),
      output_(clock, *this) {}

// Gives pending output a short while to leave; what is still there then is dropped, so
// that closing does not wait for the driver's own (much longer) limit.
PosixSerialPort::~PosixSerialPort() {
  try {
    if (output_.finish(clock_.now() + kCloseWait)) return;
  } catch (...) {
    // A stop request or a lost device: nothing more will go out.
  }
  discard_output();
}

PortError PosixSerialPort::cannot_open(const std::string& reason) const {
  return flasher::cannot_open(com_name_, device_, reason);
}

PortError PosixSerialPort::lost(const std::string& reason) const {
  return lost_port(com_name_, device_, reason);
}

PortError PosixSerialPort::cannot_set(std::uint32_t baud, const std::string& reason) const {
  return flasher::cannot_set(com_name_, device_, baud, reason);
}

void PosixSerialPort::take_exclusive() {
  if (!exclusive_.take(fd_.get())) throw cannot_open(kPortInUse);
}

// The flush comes after the new settings, so bytes queued under the old rate are dropped in both
// directions, along with those already copied into received_.
void PosixSerialPort::configure(std::uint32_t baud) {
  set_line(baud);
  lower_modem_lines();
  flush(TCIOFLUSH);
  received_pos_ = received_count_ = 0;
  output_.set_baud(baud);
}

// Raw 8N1 without flow control at exactly `baud`, read back: a driver that runs the line
// at another rate is refused rather than talked through.
void PosixSerialPort::set_line(std::uint32_t baud) {
  std::uint32_t actual = 0;
  try {
    actual = set_raw_line(fd_.get(), baud);
  } catch (const std::system_error& error) {
    throw cannot_set(baud, std::strerror(error.code().value()));
  }
  if (!within_rate_tolerance(actual, baud)) throw cannot_set(baud, other_rate(actual));
}

void PosixSerialPort::lower_modem_lines() {
  const int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd_.get(), TIOCMBIC, &lines) != 0 && !not_supported(errno)) {
    throw lost(std::strerror(errno));
  }
}

void PosixSerialPort::flush(int queues) {
  if (::tcflush(fd_.get(), queues) != 0) throw lost(std::strerror(errno));
}

void PosixSerialPort::write(std::span<const std::uint8_t> bytes) {
  output_.write(bytes);
}

void PosixSerialPort::drain_output() {
  output_.drain();
}

void PosixSerialPort::limit_output(Micros limit) {
  output_.set_limit(limit);
}

// Input sits in two places, received_ and the driver's queue; clearing just one would let old
// bytes turn up in a later read_byte.
void PosixSerialPort::discard_input() {
  received_pos_ = received_count_ = 0;
  flush(TCIFLUSH);
}

// Buffered bytes are returned without a look at the deadline, and a deadline already past still
// gets one look at the device. The wait also ends when output is next due: with a deadline of 5000
// and output due at 2000, it wakes at 2000, finds time left and loops to pump again.
std::optional<std::uint8_t> PosixSerialPort::read_byte(Micros deadline) {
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

// May take only part of the bytes; 0 means that nothing was taken for now, not that the port
// failed.
std::size_t PosixSerialPort::try_write(std::span<const std::uint8_t> bytes) {
  const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
  if (written >= 0) return static_cast<std::size_t>(written);
  if (errno != EAGAIN && errno != EINTR) throw lost(std::strerror(errno));
  return 0;
}

std::optional<std::size_t> PosixSerialPort::output_queue() {
  int queued = 0;
  if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

// What the driver still holds never reaches the line; closing the port then has nothing
// to wait for (the kernel waits for the driver's queue at close, up to 30 s).
void PosixSerialPort::discard_output() {
  ::tcflush(fd_.get(), TCOFLUSH);
}

// Without for_room no event is asked for, so this is a plain sleep until the given time; poll
// still reports a hang-up, which wait_port throws.
bool PosixSerialPort::wait(Micros until, bool for_room) {
  return (wait_port(for_room ? POLLOUT : 0, until) & POLLOUT) != 0;
}

// read_byte gets here only once received_ is used up, so overwriting it loses nothing. EAGAIN or
// EINTR leaves it empty and the caller waits again.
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

// Waits for the events on the port until `until` (a clock time) and returns what came.
// Throws StopRequest for a stop request, PortError when the device is gone.
short PosixSerialPort::wait_port(short events, Micros until) {
  pollfd port{fd_.get(), events, 0};
  const Micros now = clock_.now();
  // A time already past must become zero: wait_fds takes a negative timeout as no limit, so until
  // 900 at time 1000 would give -100 and never time out.
  const Micros timeout =
      until == Micros::max() ? kNoTimeout : (until > now ? until - now : Micros::zero());
  if (wait_fds(&port, 1, timeout, stop_) < 0) {
    if (errno != EINTR) throw lost(std::strerror(errno));
    stop_.check();
    return 0;
  }
  // A hang-up with input still readable is not thrown yet, so that the last bytes can be read
  // first.
  if ((port.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(port.revents & POLLIN)) {
    throw lost("the device hung up (adapter unplugged?)");
  }
  if (port.revents & POLLOUT) output_.room_available();
  return port.revents;
}

}  // namespace flasher
