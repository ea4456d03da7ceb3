// The four questions to the bootloader (version, signature, buffer size, flash size)
// and the device list file that names the signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The name printed behind the signature, from the text of a device list: the first
// matching line's name, "" when the text has lines but none matches, the list's own
// path when it holds no line.
std::string device_name_in(std::string_view list, std::uint32_t signature,
                           const std::string& list_path);

// The device list the flasher was built with: the text of flasher.DEF.
std::string_view builtin_device_list();

// The same from the device list file, or from the built-in list when there is no file
// to open. Reads at most kDeviceListMax bytes of the file.
inline constexpr std::size_t kDeviceListMax = 1 << 20;
std::string lookup_device_name(Session& session, const std::string& list_path,
                               std::uint32_t signature);

}  // namespace flasher
