// Waking the bootloader: baud rate, COM port and init string from the switches,
// the init string sent again and again with a spinner until the bootloader answers
// or a key is pressed, one-wire detection and the first sync.
#pragma once

#include <cstdint>
#include <string>

#include "flasher/session.h"

namespace flasher {

// A backslash and three characters as an octal-style byte value; -1 when the text does
// not start with a backslash, -2 when fewer than three characters follow it.
std::int16_t decode_escape(const char* text);

// An init string as written on a command line: a backslash and three characters stand
// for one byte (decode_escape), a decoded NUL ends the string, anything else is itself.
std::string decode_init_string(const std::string& value);

// Decodes the "/I" value into the init string, when one is given.
void set_init_string(Session& session);

// 0 when the bootloader answered, 1 when a key was pressed, 2 when none answered within
// the "/W" limit (scripts and IDEs; without it the wake-up takes as long as it takes).
// Throws PortError when the port cannot be opened.
int connect_bootloader(Session& session);

}  // namespace flasher
