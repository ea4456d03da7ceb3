// Files to read on a POSIX system: regular files, and what behaves as one (pipes,
// FIFOs, character devices such as /dev/null), read with waits that a stop ends.
#pragma once

#include <memory>
#include <string>

#include "flasher/platform/input_file.h"
#include "flasher/platform/stop.h"

namespace flasher {

// nullptr when the file cannot be opened, or is a directory, socket or block device.
// Opening never waits (a FIFO with no writer yet is waited for by read()).
std::unique_ptr<InputFile> open_input_file(const std::string& name, StopToken& stop);

}  // namespace flasher
