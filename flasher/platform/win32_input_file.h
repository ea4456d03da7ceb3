// Files to read on Windows: disk files only. A device (NUL, CON, COM1), a pipe or a
// folder is refused before a byte is read, so that nothing waits for input that never
// comes.
#pragma once

#include <memory>
#include <string>

#include "flasher/platform/input_file.h"
#include "flasher/platform/stop.h"

namespace flasher {

// Whether the name stands for a device rather than a file: Windows makes the reserved
// names (CON, NUL, COM1, ...) and the names under \\.\ (pipes, ports) into device
// paths. Decided from the name alone: nothing is opened.
bool names_a_device(const std::wstring& name);

// nullptr when the file cannot be opened or is not a disk file. Never waits: a name
// in the device space (CON, COM1, \\.\pipe\...) is not even opened.
std::unique_ptr<InputFile> open_input_file(const std::string& name, StopToken& stop);

}  // namespace flasher
