// The flasher's host on Linux: termios ports, the POSIX console and clock, stop
// signals, files, /proc for the program's path.
#pragma once

#include <string>

namespace flasher {

// The running program's file, from /proc/self/exe; `argv0` where that cannot be read.
std::string own_program_path(const std::string& argv0);

// The device of COM n: the value of FLASHER_COM<n> when set and not empty, else the
// n-th on-board UART (/dev/ttyS<n-1>).
std::string com_device(int com_number);

}  // namespace flasher
