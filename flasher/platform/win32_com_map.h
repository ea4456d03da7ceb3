// The COM ports this Windows machine has, from the registry's list of serial devices
// (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), for "flasher -L".
#pragma once

#include <string>
#include <vector>

namespace flasher {

struct PresentComPort {
  int com_number = 0;
  std::string driver_name;  // the device the driver made, such as \Device\VCP0
};

// The present COM ports, by number.
std::vector<PresentComPort> present_com_ports();

// A line a port: first the COM numbers FLASHER_COM<n> gives another port
// ("COM1 = \\.\COM7 (FLASHER_COM1)"), then the present ports
// ("COM7 = \\.\COM7 (\Device\VCP0)"); a line saying so when there is none.
std::string com_map_text(const std::vector<PresentComPort>& ports);

}  // namespace flasher
