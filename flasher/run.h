// The run sequence: help, connection, device information, CRC checks, the program
// and verify passes, elapsed time, and the one way a run ends.
#pragma once

#include <string_view>

#include "flasher/session.h"

namespace flasher {

// How a run ends: end_run throws it, run_flasher turns it into the exit code.
struct RunEnd {
  int exit_code;
};

// Sends the leave sequence (when the port is open), releases the image, prints the
// message on a line of its own, waits 3 ticks and ends the run with the exit code (by
// throwing RunEnd). A stop request while it sends ends it at once, without the wait.
[[noreturn]] void end_run(Session& session, std::string_view message, int exit_code);

// 1 when "?" was given: the help text was shown and a key taken.
int show_help(Session& session);

// 1 when "L" was given: the COM map was shown (nothing is sent, no port is opened).
int show_com_map(Session& session, Platform& platform);

// Runs the flasher with its arguments (argument 0 is the program's path) and
// returns the exit code: 0 the run went through, 1 an error ended it, 2 help or abort.
int run_flasher(const Args& args, Platform& platform);

}  // namespace flasher
