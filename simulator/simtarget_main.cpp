// simtarget: the simulated bootloader on a pseudo-terminal, for running the real
// flasher against it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "simulator/pty_server.h"
#include "simulator/tool_options.h"

namespace {

int stop_pipe_write = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe_write, &byte, 1);
  errno = saved;
}

// A pipe that turns readable on SIGTERM or SIGINT, for the server's poll.
flasher::UniqueFd stop_on_signals(flasher::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make a pipe");
  write_end = flasher::UniqueFd(fds[1]);
  stop_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return flasher::UniqueFd(fds[0]);
}

int serve(const simulator::ServerOptions& options) {
  flasher::UniqueFd write_end;
  flasher::UniqueFd stop = stop_on_signals(write_end);
  simulator::PtyServer server(options);
  std::cout << server.path() << std::endl;
  server.serve(stop.get());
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
