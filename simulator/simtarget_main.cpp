// simtarget: the simulated bootloader on a pseudo-terminal, for running the real
// flasher against it.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "common/posix_wake_pipe.h"
#include "simulator/pty_server.h"
#include "simulator/tool_options.h"

namespace {

int serve(const simulator::ServerOptions& options) {
  // SIGTERM and SIGINT end the service: the pipe turns readable for the server's poll.
  const common::WakePipe stop;
  const common::SignalWake stop_on_signals(stop, {SIGTERM, SIGINT});
  simulator::PtyServer server(options);
  std::cout << server.path() << std::endl;
  server.serve(stop.fd());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const simulator::CommandLine line =
        simulator::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (line.help) {
      std::cout << simulator::kToolHelp;
      return 0;
    }
    return serve(line.options);
  } catch (const simulator::UsageError& error) {
    std::cerr << "simtarget: " << error.what() << "\n(--help lists the options)\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "simtarget: " << error.what() << "\n";
    return 1;
  }
}
