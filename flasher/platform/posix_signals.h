// Stop requests (Ctrl-C, SIGTERM, a hang-up) and the one way this platform layer
// waits. The stop signals stay blocked except inside wait_fds, so a signal that comes
// just before a wait is taken by that wait instead of being missed.
#pragma once

#include <poll.h>

#include "flasher/platform/clock.h"

namespace flasher {

// A wait_fds timeout that never runs out.
inline constexpr Micros kNoTimeout{-1};

// Turns SIGINT, SIGTERM and SIGHUP into stop requests and ignores SIGPIPE. The stop
// signals are blocked in the calling thread (and the threads it starts later), so call
// it first thing in main. Calling it again changes nothing.
void install_stop_signals();

// True while a stop request is waiting to be acted on.
bool stop_requested();
// Returns whether a stop was requested and clears the request.
bool take_stop_request();
// Forgets any stop request.
void reset_stop_request();

// ppoll on the fds with the stop signals let through, for at most `timeout` (zero: one
// look; kNoTimeout: no limit). Returns ppoll's count, 0 when the time ran out, or -1 with
// errno set. EINTR means a stop was requested (also one made before the call); other
// interruptions are waited out with the remaining time.
int wait_fds(pollfd* fds, nfds_t count, Micros timeout);

}  // namespace flasher
