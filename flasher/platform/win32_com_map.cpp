#include "flasher/platform/win32_com_map.h"

#include <windows.h>

#include <cstdlib>
#include <utility>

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

std::vector<ComEntry> present_com_ports() {
  std::vector<ComEntry> ports;
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return ports;
  }
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD name_size = sizeof name;
    char data[64];
    DWORD data_size = sizeof data - 1;
    DWORD type = 0;
    const LONG result = ::RegEnumValueA(key, index, name, &name_size, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data), &data_size);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    data[data_size] = '\0';
    if (const int number = port_number(data)) {
      ports.push_back({number, windows_device(com_name(number)), name});
    }
  }
  ::RegCloseKey(key);
  return ports;
}

ComMap win32_com_map(ComVariable variable) {
  return ComMap(present_com_ports(), std::move(variable), windows_device);
}

ComEntry com_device(int com_number, const ComMap& map) {
  return map.resolve_or(com_number, {com_number, windows_device(com_name(com_number)), ""});
}

}  // namespace flasher
