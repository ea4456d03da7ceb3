/*
 * Reads the registry's serial devices into a sorted list and turns such a list into text. The two
 * steps meet only in that list, so the text can be made from any ports. The environment is read
 * while the text is built, not when the ports are collected.
 */
#include "flasher/platform/win32_com_map.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "flasher/platform/win32_serial_port.h"

namespace flasher {
namespace {

// The port number of "COM7"; 0 for anything else.
int port_number(const char* name) {
  if (_strnicmp(name, "COM", 3) != 0) return 0;
  char* end = nullptr;
  const long number = std::strtol(name + 3, &end, 10);
  // Needs a digit, nothing after the number, and 1 to 999: "COM7" gives 7, while "COM", "COM7x"
  // and "COM0" give 0.
  return end != name + 3 && *end == '\0' && number > 0 && number < 1000 ? static_cast<int>(number)
                                                                        : 0;
}

}  // namespace

std::vector<PresentComPort> present_com_ports() {
  std::vector<PresentComPort> ports;
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    // A key that does not open counts as no ports, not as an error.
    return ports;
  }
  for (DWORD index = 0;; ++index) {
    char name[256];
    // Set anew in each round, because the call replaces the size with the length it found.
    DWORD name_size = sizeof name;
    char data[64];
    // One byte is held back for the NUL added below: a registry string need not end in one.
    DWORD data_size = sizeof data - 1;
    DWORD type = 0;
    const LONG result = ::RegEnumValueA(key, index, name, &name_size, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data), &data_size);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    data[data_size] = '\0';
    // Zero is false here, so a device under another kind of name is left out.
    if (const int number = port_number(data)) ports.push_back({number, name});
  }
  ::RegCloseKey(key);
  std::sort(ports.begin(), ports.end(), [](const PresentComPort& a, const PresentComPort& b) {
    return a.com_number < b.com_number;
  });
  return ports;
}

std::string com_map_text(const std::vector<PresentComPort>& ports) {
  std::string text;
  // The numbers a variable gives another port first: they are what -C selects.
  for (int number = 1; number <= 4; ++number) {
    const std::string variable = "FLASHER_COM" + std::to_string(number);
    const char* port = std::getenv(variable.c_str());
    // Without this check com_device would give its default, and all four numbers would be listed.
    if (port == nullptr || *port == '\0') continue;
    text += "COM" + std::to_string(number) + " = " + com_device(number) + " (" + variable + ")\n";
  }
  // A number listed above can come again here, then as the port Windows itself knows by it.
  for (const PresentComPort& port : ports) {
    text += "COM" + std::to_string(port.com_number) + " = \\\\.\\COM" +
            std::to_string(port.com_number) + " (" + port.driver_name + ")\n";
  }
  return text.empty() ? "No COM port is present.\n" : text;
}

}  // namespace flasher
