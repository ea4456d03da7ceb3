// What a serial port on a POSIX system needs of its OS beyond POSIX: a line at an exact
// rate (POSIX termios knows only the B* constants). One implementation per OS
// (linux_serial_line.cpp). Whether a UART is behind a node is the COM map's to tell
// (linux_com_map.h): it knows the ports from the system's device tree.
#pragma once

#include <cstdint>

namespace flasher {

// Sets the tty on `fd` to raw 8N1 without flow control or character handling, reads that
// never wait in the driver, at exactly `baud` where the driver can. Returns the rate the
// driver then runs the line at. Throws std::system_error with the OS's error.
std::uint32_t set_raw_line(int fd, std::uint32_t baud);

}  // namespace flasher
