// The termios2 interface of <asm/termbits.h> gives exact rates (BOTHER); it declares its
// own struct termios, so this file stays away from glibc's <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <system_error>

#include "flasher/platform/serial_line.h"

namespace flasher {
namespace {

void check(int result) {
  if (result != 0) throw std::system_error(errno, std::generic_category());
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
  return actual.c_ospeed;
}

}  // namespace flasher
