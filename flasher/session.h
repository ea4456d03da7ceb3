// One run of the flasher: its arguments, its platform and the settings the steps
// share (the link, the init string, the sizes read from the bootloader, the image).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "flasher/platform/clock.h"
#include "flasher/platform/console.h"
#include "flasher/platform/input_file.h"
#include "flasher/platform/serial_port.h"
#include "flasher/platform/stop.h"
#include "flasher/printf_format.h"
#include "flasher/serial_link.h"
#include "flasher/switches.h"

namespace flasher {

struct Platform {
  Clock& clock;
  Console& console;
  StopToken& stop;
  PortOpener open_port;
  FileOpener open_file;
  // The flasher's own program file, as the OS knows it.
  std::string program_path;
  // Which device stands for each COM number, a line a port.
  std::function<std::string()> com_map;
};

inline constexpr std::size_t kFileNameMax = 129;  // the file name buffer holds 129 characters
inline constexpr std::size_t kInitValueMax = 81;  // the /I value buffer holds 81 characters
inline constexpr std::uint32_t kFlashSizeMax = 0x40000;
inline constexpr const char* kDefaultInitString = "Kwiz";

struct Session {
  Session(Args arguments, Platform& platform)
      : args(std::move(arguments)),
        clock(platform.clock),
        console(platform.console),
        stop(platform.stop),
        open_file(platform.open_file),
        program_path(platform.program_path),
        link(platform.clock, platform.stop, platform.open_port) {}

  Args args;
  Clock& clock;
  Console& console;
  StopToken& stop;
  FileOpener open_file;
  std::string program_path;
  SerialLink link;

  std::string init_string = kDefaultInitString;
  std::uint32_t signature = 0;  // as the bootloader answered (-2 when refused)
  std::uint16_t buffer_size = 0;
  std::uint32_t flash_size = 0;
  std::vector<std::uint8_t> image;  // empty until allocated

  void print(std::string_view text);
  void printf(const char* format, ...) FLASHER_PRINTF(2, 3);
  // Whether the output stands at a line's start (nothing shown yet, or a line ended).
  bool at_line_start() const { return at_line_start_; }

 private:
  bool at_line_start_ = true;
};

}  // namespace flasher
