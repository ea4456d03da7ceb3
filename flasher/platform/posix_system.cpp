/*
 * Asks the environment or the system first and falls back to a value made from the argument.
 */
#include "flasher/platform/posix_system.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace flasher {

std::string own_program_path(const std::string& argv0) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return argv0;
    // readlink cuts a path short without an error, so only a length below the buffer size proves
    // it whole.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);  // the link may have been cut short
  }
}

std::string com_device(int com_number) {
  const std::string variable = "FLASHER_COM" + std::to_string(com_number);
  const char* device = std::getenv(variable.c_str());
  if (device != nullptr && *device != '\0') return device;
  // Counts from zero: COM1 is /dev/ttyS0.
  return "/dev/ttyS" + std::to_string(com_number - 1);
}

}  // namespace flasher
