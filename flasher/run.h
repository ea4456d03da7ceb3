// The run sequence: help, connection, device information, CRC checks, the program
// and verify passes, elapsed time, and the one way a run ends.
#pragma once

#include "flasher/session.h"

namespace flasher {

// 1 when "?" was given: the help text was shown and a key taken.
int show_help(Session& session);

// Runs the flasher with its arguments (argument 0 is the program's path) and
// returns the exit code: 0 the run went through, 1 an error ended it, 2 help or abort.
int run_flasher(const Args& args, Platform& platform);

}  // namespace flasher
