/*
 * Turns a link's I/O base back into the number its port opener takes: 0x2F8, at index 1, gives COM
 * 2.
 */
#include "flasher/com_ports.h"

#include <string>

#include "flasher/platform/serial_port.h"

namespace flasher {

int com_number(std::uint16_t port_base) {
  if (port_base == kBuiltinTargetBase) return kBuiltinTarget;
  for (int index = 0; index < 4; ++index) {
    if (kComTable[index] == port_base) return index + 1;
  }
  throw PortError("No COM port at I/O base " + std::to_string(port_base));
}

}  // namespace flasher
