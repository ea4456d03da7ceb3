// The program and verify passes: load the hex file, then stream the image from
// address 0 to the highest address, in blocks of the bootloader's buffer size.
#pragma once

#include <cstdint>
#include <string>

#include "flasher/session.h"

namespace flasher {

inline constexpr int kProgramPass = 0;
inline constexpr int kVerifyPass = 1;

// Loads the hex file of a pass into the session's image: 0 with the highest address,
// or 1 when the pass cannot go on (the reason is printed). Ends the run for an image
// larger than the flash.
int load_hex_file(Session& session, const std::string& file_name, std::uint32_t& highest_address);

// 0 on success (also when the bootloader offers no verify), 1 on failure.
int transfer_hex_file(Session& session, const std::string& file_name, int mode);

}  // namespace flasher
