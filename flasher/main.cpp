// The flasher on this OS: the platform objects, the port table and the run.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "flasher/connection.h"
#include "flasher/platform/posix_clock.h"
#include "flasher/platform/posix_console.h"
#include "flasher/platform/posix_serial_port.h"
#include "flasher/platform/posix_signals.h"
#include "flasher/platform/posix_system.h"
#include "flasher/run.h"
#include "simulator/simulated_port.h"

namespace {

// The COM number (1..4) of a port base in the COM table; 0 for any other base.
int com_number(std::uint16_t port_base) {
  for (int index = 0; index < 4; ++index) {
    if (flasher::kComTable[index] == port_base) return index + 1;
  }
  return 0;
}

flasher::PortOpener port_opener(flasher::Clock& clock) {
  return [&clock](std::uint16_t port_base) -> std::unique_ptr<flasher::SerialPort> {
    if (port_base == 0) return simulator::make_builtin_port(clock);
    const int number = com_number(port_base);
    if (number == 0)
      throw flasher::PortError("No COM port at I/O base " + std::to_string(port_base));
    return flasher::PosixSerialPort::open("COM" + std::to_string(number),
                                          flasher::com_device(number), clock);
  };
}

flasher::Args arguments(int argc, char** argv, const std::string& program_path) {
  flasher::Args args(argv, argv + argc);
  if (args.empty()) args.emplace_back();
  args[0] = program_path;
  return args;
}

// The console lives in here, so the terminal is back to normal before main reports.
int run(int argc, char** argv) {
  flasher::PosixClock clock;
  flasher::PosixConsole console;
  flasher::Platform platform{clock, console, port_opener(clock),
                             flasher::own_program_path(argc > 0 ? argv[0] : "")};
  return flasher::run_flasher(arguments(argc, argv, platform.program_path), platform);
}

}  // namespace

int main(int argc, char** argv) {
  flasher::install_stop_signals();
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "flasher: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "flasher: unexpected error\n");
  }
  return 1;
}
