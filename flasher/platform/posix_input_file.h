// Files to read on a POSIX system: regular files only. Anything else (a FIFO, a pipe, a
// terminal, /dev/zero) is refused before a byte is read, so that nothing waits for a
// writer that never comes or reads for ever.
#pragma once

#include <memory>
#include <string>

#include "flasher/platform/input_file.h"
#include "flasher/platform/stop.h"

namespace flasher {

// nullptr when the file cannot be opened or is not a regular file. Never waits: a
// device is not even opened.
std::unique_ptr<InputFile> open_input_file(const std::string& name, StopToken& stop);

}  // namespace flasher
