// The simtarget command line.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/pty_server.h"

namespace simulator {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  bool help = false;
  ServerOptions options;
};

// Parses the arguments after the program name ("--name value" or "--name=value").
// Throws UsageError naming the argument at fault.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Numbers are decimal or 0x-prefixed hexadecimal; throws UsageError.
std::uint64_t parse_number(const std::string& text, std::uint64_t max);

// "to:POS", "from:POS", with ":VALUE" for corrupt (XOR, default 0x01) and insert.
LineFault parse_line_fault(FaultKind kind, const std::string& text);

extern const char* const kToolHelp;

}  // namespace simulator
