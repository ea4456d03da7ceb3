// Waking the bootloader: baud rate, COM port and init string from the switches,
// the init string sent again and again with a spinner until the bootloader answers
// or a key is pressed, one-wire detection and the first sync.
#pragma once

#include <cstdint>
#include <string>

#include "flasher/session.h"

namespace flasher {

// The I/O bases of COM1 to COM4.
inline constexpr std::uint16_t kComTable[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// A backslash and three characters as an octal-style byte value; -1 when the text does
// not start with a backslash, -2 when fewer than three characters follow it.
std::int16_t decode_escape(const char* text);

// Decodes the "/I" value into the init string, when one is given.
void set_init_string(Session& session);

// 0 when the bootloader answered, 1 when a key was pressed. Throws PortError when the
// port cannot be opened.
int connect_bootloader(Session& session);

}  // namespace flasher
