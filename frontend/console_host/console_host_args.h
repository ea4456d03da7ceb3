// The command line of the console host program:
//   quillon --console-host --fd N --title TEXT
// N is the master of a pseudo-terminal, inherited from the program that started it.
#pragma once

#include <QString>
#include <string>

struct ConsoleHostArgs {
  int master_fd = -1;
  QString title;
};

struct ConsoleHostArgsResult {
  ConsoleHostArgs args;
  std::string error;  // empty when the arguments are good

  bool ok() const { return error.empty(); }
};

inline constexpr const char* kConsoleHostUsage =
    "usage: quillon --console-host --fd N --title TEXT";

// Reads the arguments from argv[1] (which must be "--console-host") on. --fd and
// --title are both needed, once each, in either order; the title may be empty.
ConsoleHostArgsResult parse_console_host_args(int argc, const char* const* argv);

// Empty when `fd` is an open file descriptor, else why it is not usable.
std::string check_master_fd(int fd);
