// What a serial port on a POSIX system needs of its OS beyond POSIX: a line at an exact
// rate (POSIX termios knows only the B* constants), and telling a device node whose UART
// is not there. One implementation per OS (linux_serial_line.cpp).
#pragma once

#include <cstdint>

namespace flasher {

// Sets the tty on `fd` to raw 8N1 without flow control or character handling, reads that
// never wait in the driver, at exactly `baud` where the driver can. Returns the rate the
// driver then runs the line at. Throws std::system_error with the OS's error.
std::uint32_t set_raw_line(int fd, std::uint32_t baud);

// True when the driver says that no UART is behind the device node (a node may exist for
// every possible UART); false when it cannot tell, as for pseudo-terminals.
bool uart_missing(int fd);

}  // namespace flasher
