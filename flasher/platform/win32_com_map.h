// The COM ports of a Windows machine, from the registry's list of serial devices
// (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), as the COM map counts them (com_ports.h): each
// port at its own number, \\.\COMn.
#pragma once

#include <string>
#include <vector>

#include "flasher/com_ports.h"

namespace flasher {

// The present COM ports, by number: \\.\COMn with the device the driver made, such as
// \Device\VCP0.
std::vector<ComEntry> present_com_ports();

// The COM map of this machine: COM n is the port FLASHER_COM<n> names (from `variable`),
// else the machine's own COMn.
ComMap win32_com_map(ComVariable variable = com_variable);

// COM n as the flasher opens it: the map's, else \\.\COMn all the same (the registry
// need not list every port; the open tells whether one is there). Throws PortError for
// an empty variable.
ComEntry com_device(int com_number, const ComMap& map);

}  // namespace flasher
