// The flasher's host on Linux: termios ports, the POSIX console and clock, stop
// signals, files, /proc for the program's path.
#pragma once

#include <memory>
#include <string>

#include "flasher/com_ports.h"
#include "flasher/platform/clock.h"
#include "flasher/platform/serial_port.h"
#include "flasher/platform/stop.h"

namespace flasher {

// The running program's file, from /proc/self/exe; `argv0` where that cannot be read.
std::string own_program_path(const std::string& argv0);

// Where the COM map looks for /sys and /dev: FLASHER_DEVICE_ROOT, which only tests set
// (to a fake tree), else the machine's own.
std::string device_root();

// COM n: the device FLASHER_COM<n> names, else the n-th present serial port
// (linux_com_map.h). Throws PortError for an empty variable, and naming the present
// ports when there is none.
ComEntry com_device(int com_number);

// Opens COM n (com_device), refusing an on-board port with no UART behind it. Throws
// PortError.
std::unique_ptr<SerialPort> open_com_port(int com_number, Clock& clock, StopToken& stop);

// The COM map, a line a port, as `flasher -L` prints it.
std::string com_map_text();

}  // namespace flasher
