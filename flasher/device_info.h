// The four questions to the bootloader (version, signature, buffer size, flash size)
// and the device list file that names the signature.
#pragma once

#include <cstdint>
#include <string>

#include "flasher/session.h"

namespace flasher {

// A value answer: the value (0 to 0xFFFFFF), -1 when a byte did not come within
// 5 ticks, -2 when the query was refused or the answer is malformed.
std::int32_t read_value_answer(SerialLink& link);

// 0 when all four answers were taken (buffer size and flash size are then set), 1 otherwise.
int read_device_info(Session& session);

// The device list file beside the program: its last three characters replaced by
// "DEF", or ".DEF" appended where the program file has no three-letter extension.
std::string device_list_path(const std::string& program_path);

// The name printed behind the signature: the first matching line's name, "" when the
// file has lines but none matches, the file's own path when it is missing or empty.
std::string lookup_device_name(const std::string& list_path, std::uint32_t signature);

}  // namespace flasher
