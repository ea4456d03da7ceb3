// The one way a run ends once the help check is past: the leave sequence, the final
// message, the short pause and the exit code.
#pragma once

#include <string_view>

#include "flasher/session.h"

namespace flasher {

// How a run ends: end_run throws it, run_flasher turns it into the exit code.
struct RunEnd {
  int exit_code;
};

// Sends the leave sequence (when the port is open; as much of it as the line takes in
// 0.5 s), releases the image, prints the message on a line of its own, waits 3 ticks
// and ends the run with the exit code (by throwing RunEnd). A message that starts with
// a line end starts a new line: where the output stands at a line's start already,
// that line end is left out. A stop request while it sends ends it at once, without
// the wait.
[[noreturn]] void end_run(Session& session, std::string_view message, int exit_code);

}  // namespace flasher
