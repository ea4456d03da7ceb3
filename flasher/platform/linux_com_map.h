// Which device stands for COM n on Linux: the device FLASHER_COM<n> names, else the n-th
// of the machine's present serial ports, numbered the way Windows numbers them, so that a
// laptop with one board has that board as COM1.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// One line of the COM map.
struct ComEntry {
  int com_number = 0;
  std::string device;
  std::string description;
};

// `variable(n)`: the value of FLASHER_COM<n>, nullopt where it is unset or empty.
using ComVariable = std::optional<std::string> (*)(int com_number);
std::optional<std::string> com_variable(int com_number);

// COM n: FLASHER_COM<n> where set, else the n-th present port; nullopt for neither.
std::optional<ComEntry> com_entry(int com_number, const std::vector<PresentPort>& present,
                                  ComVariable variable = com_variable);

// Every COM number that stands for a device: COM1 to COM4 and as many more as there are
// present ports.
std::vector<ComEntry> com_map(const std::vector<PresentPort>& present,
                              ComVariable variable = com_variable);

// "COM3: no such port. Present: COM1 = /dev/ttyACM0 (Arduino Uno), ...".
std::string no_such_port(int com_number, const std::vector<PresentPort>& present);

// "COM1 = /dev/ttyACM0 (Arduino Uno)".
std::string describe(const ComEntry& entry);

}  // namespace flasher
