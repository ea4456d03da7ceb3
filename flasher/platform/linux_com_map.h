// The serial ports of a Linux machine, from sysfs and /dev, as the COM map counts them
// (com_ports.h): numbered the way Windows numbers them, so that a laptop with one board
// has that board as COM1; and which nodes have no UART behind them.
#pragma once

#include <string>
#include <vector>

#include "flasher/com_ports.h"

namespace flasher {

// A serial port of this machine as the user knows it.
struct PresentPort {
  std::string device;       // "/dev/ttyACM0"
  std::string description;  // the USB product name, "UART" for an on-board port
};

// The present serial ports in COM order: first the on-board ports (ttyS*) that have a UART
// behind them, by number; then USB adapters and boards (ttyUSB*, ttyACM*) by their place
// on the USB bus (/dev/serial/by-path), so that an adapter keeps its number while it stays
// in the same socket. `root` goes in front of /sys and /dev: "" for this machine, a fake
// tree in tests.
std::vector<PresentPort> present_serial_ports(const std::string& root);

// True when `device` is an on-board port (ttyS*) with no UART behind it: the serial core
// makes such a node for every UART it might have and reports PORT_UNKNOWN in sysfs where
// none answered. Decided from the node's sysfs entry below `root` (links to the node
// followed); false for every other device, USB adapters and boards, pseudo-terminals and
// devices unknown to sysfs among them.
bool uart_missing(const std::string& root, const std::string& device);

// The COM map of this machine: COM n is the device FLASHER_COM<n> names (from
// `variable`), else the n-th present port.
ComMap linux_com_map(const std::string& root, ComVariable variable = com_variable);

}  // namespace flasher
