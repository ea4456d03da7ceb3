// termios2 of <asm/termbits.h> gives the exact rate; that header clashes with
// <termios.h>, so it has this file to itself.
#include "simulator/simchip/host_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace simchip {

std::uint32_t host_line_rate(int master_fd) {
  // On a pseudo-terminal's master side, TCGETS2 reports the slave's settings.
  termios2 line{};
  if (::ioctl(master_fd, TCGETS2, &line) != 0) return 0;
  return line.c_ospeed;
}

}  // namespace simchip
