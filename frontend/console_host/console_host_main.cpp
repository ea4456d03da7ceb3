/*
 * Checks the arguments and the descriptor, then runs a Qt application around one ConsoleHost. Both
 * checks come before QApplication is made, so a refusal needs no display.
 */
#include "frontend/console_host/console_host_main.h"

#include <QApplication>
#include <cstdio>
#include <string>

#include "frontend/console_host/console_host.h"
#include "frontend/console_host/console_host_args.h"

namespace {

constexpr int kBadArguments = 2;

int refuse(const std::string& reason) {
  std::fprintf(stderr, "quillon --console-host: %s\n%s\n", reason.c_str(), kConsoleHostUsage);
  return kBadArguments;
}

}  // namespace

int console_host_main(int argc, char** argv) {
  const ConsoleHostArgsResult parsed = parse_console_host_args(argc, argv);
  if (!parsed.ok()) return refuse(parsed.error);
  if (const std::string problem = check_master_fd(parsed.args.master_fd); !problem.empty()) {
    return refuse(problem);
  }
  // Qt sees only the program's name: "--title" would otherwise be taken as its option.
  int qt_argc = 1;
  // QApplication keeps using qt_argc and qt_argv, so both must outlive it.
  char* qt_argv[] = {argv[0], nullptr};
  QApplication application(qt_argc, qt_argv);
  // Declared after the application and so destroyed before it, as a widget must be.
  ConsoleHost host(parsed.args.master_fd, parsed.args.title);
  host.show();
  return application.exec();
}
