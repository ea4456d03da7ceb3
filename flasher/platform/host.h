// What the flasher needs of the OS it runs on, in one place: the clock, the console,
// stop requests, serial ports, files and the program's own path. One implementation
// per OS (linux_host.cpp; a Windows one beside it), chosen by the build; main uses
// nothing else.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flasher/platform/clock.h"
#include "flasher/platform/console.h"
#include "flasher/platform/input_file.h"
#include "flasher/platform/serial_port.h"
#include "flasher/platform/stop.h"

namespace flasher {

class Host {
 public:
  virtual ~Host() = default;

  virtual Clock& clock() = 0;
  virtual Console& console() = 0;
  // Raised by the OS's stop requests (Ctrl-C and the like) from make_host on.
  virtual StopToken& stop() = 0;
  // Opens COM n (1 to 4) as this OS names it. Throws PortError.
  virtual std::unique_ptr<SerialPort> open_serial_port(int com_number) = 0;
  // nullptr when the file cannot be opened or is not one (see FileOpener).
  virtual std::unique_ptr<InputFile> open_file(const std::string& name) = 0;
  // The running program's file, as the OS knows it.
  virtual std::string program_path() = 0;
  // Which device stands for each COM number, a line a port ("flasher -L").
  virtual std::string com_map() = 0;
  // The words of the command line, argv[0] first, as the program's texts (UTF-8 where
  // the OS has its own wide-character command line).
  virtual std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
  }
  // Called once the run has ended. Where the program's console window closes with it
  // (Windows, when the program was not started from a command prompt), waits for a key
  // first, so that the user can read the last output; elsewhere does nothing.
  virtual void keep_console_open() {}
};

// The host of this OS, with its stop handling installed. `argv0` is the program name
// the process was started with (a fallback for the program's path). Throws
// std::runtime_error when the OS refuses what the flasher needs.
std::unique_ptr<Host> make_host(const char* argv0);

}  // namespace flasher
