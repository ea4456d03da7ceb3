// The command line: switches written "-X" or "/X", letter in either case, value
// directly behind the letter. The first argument that settles a lookup wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flasher {

// Argument 0 is the program's own path; the rest are switches or plain words.
using Args = std::vector<std::string>;

enum class SwitchKind { Flag, Int, Long, String };

// Flag (0 when the value starts with "-", else 1) or Int (16-bit, "%d").
int get_switch(const Args& args, SwitchKind kind, char letter, std::int16_t& dest);
// Long (32-bit, "%ld").
int get_switch(const Args& args, SwitchKind kind, char letter, std::int32_t& dest);
// String: the whole value, possibly empty.
int get_switch(const Args& args, SwitchKind kind, char letter, std::string& dest);

// Parses a decimal number as "%d"/"%ld" do (leading blanks, a sign, digits up to the
// first other character), wrapping into `bits` bits. False when no digit is there.
bool parse_decimal(const std::string& text, int bits, std::int64_t& value);

}  // namespace flasher
