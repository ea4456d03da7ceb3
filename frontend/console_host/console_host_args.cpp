/*
 * Turns the console host's command line into a result holding the arguments or the first error
 * met, and checks that a descriptor is open. parse_console_host_args reads pairs of option and
 * value after the leading word, and take_value must approve each pair before its value is read.
 * Nothing is printed here: the caller tests the error text, and when it is set the arguments may
 * be only partly filled.
 */
#include "frontend/console_host/console_host_args.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

bool parse_fd(std::string_view text, int& fd) {
  const char* end = text.data() + text.size();
  int value = -1;
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars accepts no leading blank or plus sign, and stop must reach the end: "7" gives 7,
  // while "7x", "+7", "-1" and an empty text are refused. fd changes only on success.
  if (text.empty() || error != std::errc() || stop != end || value < 0) return false;
  fd = value;
  return true;
}

std::string quoted(std::string_view text) {
  std::string result(1, '\'');
  result.append(text);
  result.push_back('\'');
  return result;
}

// Takes the value of the option at argv[index]; false with `error` set when it is
// missing or given twice.
bool take_value(int argc, const char* const* argv, int index, bool& seen, std::string& error) {
  if (seen) {
    error = std::string(argv[index]) + " is given twice";
    return false;
  }
  // Keeps the caller from reading argv[index + 1] past the last argument.
  if (index + 1 >= argc) {
    error = std::string(argv[index]) + " needs a value";
    return false;
  }
  seen = true;
  return true;
}

}  // namespace

ConsoleHostArgsResult parse_console_host_args(int argc, const char* const* argv) {
  ConsoleHostArgsResult result;
  if (argc < 2 || std::string_view(argv[1]) != "--console-host") {
    result.error = "the first argument must be --console-host";
    return result;
  }
  bool have_fd = false;
  bool have_title = false;
  // Each round takes an option and its value, so in "--fd 5 --title X" the index is 2 and then 4,
  // and a value that looks like an option is still read as a value.
  for (int index = 2; index < argc; index += 2) {
    const std::string_view option = argv[index];
    if (option == "--fd") {
      if (!take_value(argc, argv, index, have_fd, result.error)) return result;
      if (!parse_fd(argv[index + 1], result.args.master_fd)) {
        result.error = "--fd needs a file descriptor number, not " + quoted(argv[index + 1]);
        return result;
      }
    } else if (option == "--title") {
      if (!take_value(argc, argv, index, have_title, result.error)) return result;
      result.args.title = QString::fromLocal8Bit(argv[index + 1]);
    } else {
      result.error = "unknown argument " + quoted(option);
      return result;
    }
  }
  // The flags decide, not the values, because an empty title is allowed.
  if (!have_fd)
    result.error = "--fd is missing";
  else if (!have_title)
    result.error = "--title is missing";
  return result;
}

std::string check_master_fd(int fd) {
  // F_GETFD only reads the descriptor's flags, so the check changes nothing and fails when the
  // number is not open.
  if (fcntl(fd, F_GETFD) >= 0) return {};
  return "--fd " + std::to_string(fd) + " is not an open file descriptor: " + std::strerror(errno);
}
