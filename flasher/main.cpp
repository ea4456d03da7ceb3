// The flasher: the host of this OS, the built-in simulated target, and the run.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "flasher/platform/host.h"
#include "flasher/run.h"
#include "simulator/simulated_port.h"

namespace {

flasher::Args arguments(flasher::Host& host, int argc, char** argv,
                        const std::string& program_path) {
  flasher::Args args = host.arguments(argc, argv);
  // argc may be 0, and args[0] must exist before it is assigned.
  if (args.empty()) args.emplace_back();
  args[0] = program_path;
  return args;
}

// The returned opener keeps a reference to the host, so it must not be called once the host is
// gone. The simulated port is handed the host's own clock and stop token.
flasher::PortOpener port_opener(flasher::Host& host) {
  return [&host](int com_number) -> std::unique_ptr<flasher::SerialPort> {
    if (com_number == flasher::kBuiltinTarget)
      return simulator::make_builtin_port(host.clock(), host.stop());
    return host.open_serial_port(com_number);
  };
}

// The host lives in here, so the terminal is back to normal before main reports.
int run(int argc, char** argv) {
  const std::unique_ptr<flasher::Host> host = flasher::make_host(argc > 0 ? argv[0] : "");
  flasher::Platform platform{host->clock(),
                             host->console(),
                             host->stop(),
                             port_opener(*host),
                             [&host](const std::string& name) { return host->open_file(name); },
                             host->program_path(),
                             [&host] { return host->com_map(); }};
  const int exit_code =
      flasher::run_flasher(arguments(*host, argc, argv, platform.program_path), platform);
  // Reached only when run_flasher returns; an exception passes it by, and main reports the error
  // without waiting for a key.
  host->keep_console_open();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // Catching here makes sure the stack unwinds and the host is destroyed; after an uncaught
  // exception, C++ may end the program without running destructors.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "flasher: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "flasher: unexpected error\n");
  }
  return 1;
}
