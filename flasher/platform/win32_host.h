// The flasher's host on Windows: \\.\COMn ports, the console, the performance counter,
// the console's stop events, files, the module's file name as the program's path.
#pragma once

#include <string>

namespace flasher {

// The running program's file, from its module; `argv0` where that cannot be read.
std::string own_program_path(const std::string& argv0);

}  // namespace flasher
