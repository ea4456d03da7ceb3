// One run of the flasher: its arguments, its platform and the settings the steps
// share (the link, the init string, the sizes read from the bootloader, the image).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flasher/platform/clock.h"
#include "flasher/platform/console.h"
#include "flasher/platform/serial_port.h"
#include "flasher/serial_link.h"
#include "flasher/switches.h"

namespace flasher {

struct Platform {
  Clock& clock;
  Console& console;
  PortOpener open_port;
  // The flasher's own program file, as the OS knows it.
  std::string program_path;
};

// How a run ends: end_run throws it, the entry point turns it into the exit code.
struct RunEnd {
  int exit_code;
};

inline constexpr std::size_t kFileNameMax = 129;  // the file name buffer holds 129 characters
inline constexpr std::size_t kInitValueMax = 81;  // the /I value buffer holds 81 characters
inline constexpr std::uint32_t kFlashSizeMax = 0x40000;

struct Session {
  Session(Args arguments, Platform& platform)
      : args(std::move(arguments)),
        clock(platform.clock),
        console(platform.console),
        program_path(platform.program_path),
        link(platform.clock, platform.open_port) {}

  Args args;
  Clock& clock;
  Console& console;
  std::string program_path;
  SerialLink link;

  std::string init_string = "Kwiz";
  std::uint16_t buffer_size = 0;
  std::uint32_t flash_size = 0;
  std::vector<std::uint8_t> image;  // empty until allocated

  void print(std::string_view text) { console.write(text); }
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Sends the leave sequence, releases the image, prints the message on a line of its
// own, waits 3 ticks and ends the run with the exit code (by throwing RunEnd).
[[noreturn]] void end_run(Session& session, std::string_view message, int exit_code);

}  // namespace flasher
