// set_baud_base DEVICE N: gives an on-board UART's driver another clock (baud_base), as
// setserial does, so that the guest of the real-driver test has a UART that cannot make
// every rate. Prints the clock before and after.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: set_baud_base DEVICE BAUD_BASE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "set_baud_base: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  serial_struct info{};
  if (::ioctl(fd, TIOCGSERIAL, &info) != 0) {
    std::fprintf(stderr, "set_baud_base: TIOCGSERIAL: %s\n", std::strerror(errno));
    return 1;
  }
  const int before = info.baud_base;
  info.baud_base = std::atoi(argv[2]);
  if (::ioctl(fd, TIOCSSERIAL, &info) != 0 || ::ioctl(fd, TIOCGSERIAL, &info) != 0) {
    std::fprintf(stderr, "set_baud_base: TIOCSSERIAL: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("baud_base %d -> %d\n", before, info.baud_base);
  ::close(fd);
  return 0;
}
