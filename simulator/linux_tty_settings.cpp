// The termios2 interface lives in the kernel's own headers, which clash with <termios.h>;
// this file keeps to them alone.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "simulator/tty_settings.h"

namespace simulator {

std::optional<std::uint32_t> read_line_rate(int fd) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return std::nullopt;
  // termios2 holds the speed as a plain number, so a rate without a B constant reads back as well.
  return static_cast<std::uint32_t>(settings.c_ospeed);
}

bool set_raw_line(int fd, std::optional<std::uint32_t> baud) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                             ICRNL | IXON | IXOFF | IXANY);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  // A blocking read returns as soon as one byte is there, with no timer.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (baud) {
    // The old rate codes must go before BOTHER is ORed in, or the bits would mix. BOTHER makes the
    // kernel take the rate from c_ospeed and c_ispeed.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ospeed = *baud;
    settings.c_ispeed = *baud;
  }
  // TCSETS2 applies at once, without draining output or discarding input.
  return ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace simulator
