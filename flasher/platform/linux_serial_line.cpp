// The termios2 interface of <asm/termbits.h> gives exact rates (BOTHER); it declares its
// own struct termios, so this file stays away from glibc's <termios.h>.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "flasher/platform/serial_line.h"

namespace flasher {
namespace {

void check(int result) {
  if (result != 0) throw std::system_error(errno, std::generic_category());
}

// The rate a UART of the serial core runs at when asked for `baud`: its driver loads the
// divisor nearest to baud_base / baud and reports the rate asked for, however far off the
// line then is (a card with another clock). Its report is kept where the driver's
// answer says nothing of a clock (USB adapters, pseudo-terminals) or where setserial's
// 38400 Baud stand-ins are on.
std::uint32_t uart_rate(int fd, std::uint32_t reported) {
  serial_struct info{};
  if (::ioctl(fd, TIOCGSERIAL, &info) != 0 || info.type == PORT_UNKNOWN || info.baud_base <= 0 ||
      (info.flags & ASYNC_SPD_MASK) != 0 || reported == 0) {
    return reported;
  }
  const std::uint32_t clock = static_cast<std::uint32_t>(info.baud_base);
  const std::uint32_t divisor = std::max<std::uint32_t>(1, (clock + reported / 2) / reported);
  return (clock + divisor / 2) / divisor;
}

}  // namespace

std::uint32_t set_raw_line(int fd, std::uint32_t baud) {
  termios2 line{};
  check(::ioctl(fd, TCGETS2, &line));
  line.c_iflag = 0;
  line.c_oflag = 0;
  line.c_lflag = 0;
  line.c_cflag = CS8 | CREAD | CLOCAL | BOTHER;
  line.c_ispeed = baud;
  line.c_ospeed = baud;
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  check(::ioctl(fd, TCSETS2, &line));
  termios2 actual{};
  check(::ioctl(fd, TCGETS2, &actual));
  return uart_rate(fd, actual.c_ospeed);
}

}  // namespace flasher
