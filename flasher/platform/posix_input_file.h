// Files to read on a POSIX system: regular files and pipes. A device (a terminal,
// /dev/zero) is refused before it is opened, so that nothing reads for ever or waits for
// input that never comes; waiting for a pipe's writer ends with a stop request.
#pragma once

#include <memory>
#include <string>

#include "flasher/platform/input_file.h"
#include "flasher/platform/stop.h"

namespace flasher {

// nullptr when the file cannot be opened or is neither a regular file nor a pipe. Never
// waits: a device is not even opened.
std::unique_ptr<InputFile> open_input_file(const std::string& name, StopToken& stop);

}  // namespace flasher
