// The program and verify passes: load the hex file, then stream the image from
// address 0 to the highest address, in blocks of the bootloader's buffer size.
#pragma once

#include <string>

#include "flasher/session.h"

namespace flasher {

inline constexpr int kProgramPass = 0;
inline constexpr int kVerifyPass = 1;

// 0 on success (also when the bootloader offers no verify), 1 on failure.
int transfer_hex_file(Session& session, const std::string& file_name, int mode);

}  // namespace flasher
