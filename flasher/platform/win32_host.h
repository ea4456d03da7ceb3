// The flasher's host on Windows: \\.\COMn ports, the console, the performance counter,
// the console's stop events, files, the module's file name as the program's path.
#pragma once

#include <string>
#include <vector>

namespace flasher {

// The running program's file, from its module, in UTF-8; `argv0` where that cannot be
// read.
std::string own_program_path(const std::string& argv0);

// The words of this process's command line (the system's wide-character one) in UTF-8,
// split by the system (CommandLineToArgvW); `fallback` when it cannot split it.
std::vector<std::string> command_line_words(const std::vector<std::string>& fallback);

}  // namespace flasher
