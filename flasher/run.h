// The run sequence: help, connection, device information, CRC checks, the program
// and verify passes, elapsed time; every way out goes through end_run.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "flasher/com_ports.h"
#include "flasher/end_run.h"
#include "flasher/session.h"

namespace flasher {

namespace help_detail {
inline constexpr std::string_view kHead =
    "/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define serial port n = 1..";
inline constexpr std::string_view kTail =
    "\n/Pname\t\t Perform Program\n/Vname\t\t Perform Verify\n/Istring\t Init string\nPress any "
    "Key ! ";
static_assert(kComPortCount <= 9, "the help writes the last COM number with one digit");
// The head, the last COM number, the tail and a NUL.
inline constexpr auto kChars = [] {
  std::array<char, kHead.size() + 1 + kTail.size() + 1> text{};
  auto end = std::copy(kHead.begin(), kHead.end(), text.begin());
  *end++ = static_cast<char>('0' + kComPortCount);
  std::copy(kTail.begin(), kTail.end(), end);
  return text;
}();
}  // namespace help_detail

// The help text, shown by "?".
inline constexpr const char* kHelpText = help_detail::kChars.data();

// 1 when "?" was given: the help text was shown and a key taken.
int show_help(Session& session);

// 1 when "L" was given: the COM map was shown (nothing is sent, no port is opened).
int show_com_map(Session& session, Platform& platform);

// Runs the flasher with its arguments (argument 0 is the program's path) and
// returns the exit code: 0 the run went through, 1 an error ended it, 2 help or abort.
int run_flasher(const Args& args, Platform& platform);

}  // namespace flasher
