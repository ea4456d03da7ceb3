/*
 * Looks up switches in the argument list and converts their values. Each get_switch overload gives
 * find_switch a lambda that stores the value, and find_switch walks the arguments in order until
 * the lambda accepts one. A refused value leaves the destination untouched and the search goes on,
 * so a caller can put a default there first and read the result as found (1) or not (0).
 */
#include "flasher/switches.h"

#include <cctype>

namespace flasher {
namespace {

char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The argument's value when it is a switch with this letter, else nullptr.
const char* switch_value(const std::string& arg, char letter) {
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return nullptr;
  if (upper(arg[1]) != upper(letter)) return nullptr;
  return arg.c_str() + 2;
}

template <typename Store>
int find_switch(const Args& args, char letter, Store store) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const char* value = switch_value(args[i], letter);
    // For a number under 'b', "-bx" has no digit and is passed over, so a later "-b12" still
    // stores 12.
    if (value != nullptr && store(value)) return 1;
  }
  return 0;
}

}  // namespace

bool parse_decimal(const std::string& text, int bits, std::int64_t& value) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  // bits must be from 1 to 63, since shifting a 64-bit value by 64 is undefined.
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Masking at each digit keeps v small however long the number is, and leaves the same low bits
    // as masking once at the end.
    v = (v * 10 + static_cast<std::uint64_t>(text[i] - '0')) & mask;
  }
  if (negative) v = (~v + 1) & mask;
  // Sign-extend from `bits`.
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  // With 16 bits, 40000 is 0x9C40; the xor with 0x8000 gives 7232, and taking away 32768 leaves
  // -25536.
  value = static_cast<std::int64_t>(v ^ sign) - static_cast<std::int64_t>(sign);
  return true;
}

int get_switch(const Args& args, SwitchKind kind, char letter, std::int16_t& dest) {
  return find_switch(args, letter, [&](const char* value) {
    if (kind == SwitchKind::Flag) {
      dest = value[0] == '-' ? 0 : 1;
      return true;
    }
    std::int64_t number = 0;
    if (!parse_decimal(value, 16, number)) return false;
    dest = static_cast<std::int16_t>(number);
    return true;
  });
}

int get_switch(const Args& args, SwitchKind, char letter, std::int32_t& dest) {
  return find_switch(args, letter, [&](const char* value) {
    std::int64_t number = 0;
    if (!parse_decimal(value, 32, number)) return false;
    dest = static_cast<std::int32_t>(number);
    return true;
  });
}

int get_switch(const Args& args, SwitchKind, char letter, std::string& dest) {
  return find_switch(args, letter, [&](const char* value) {
    dest = value;
    return true;
  });
}

}  // namespace flasher
