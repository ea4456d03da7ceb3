// Files to read on Windows: disk files, and what behaves as one (pipes, character
// devices such as NUL), read with waits that a stop ends.
#pragma once

#include <memory>
#include <string>

#include "flasher/platform/input_file.h"
#include "flasher/platform/stop.h"

namespace flasher {

// nullptr when the file cannot be opened or is a folder.
std::unique_ptr<InputFile> open_input_file(const std::string& name, StopToken& stop);

}  // namespace flasher
