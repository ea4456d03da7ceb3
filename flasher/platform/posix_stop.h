// Stop requests on a POSIX system. SIGINT, SIGTERM and SIGHUP become requests on one
// StopToken, and every wait of this platform layer goes through wait_fds, which ends
// at a pending request. The token's waker writes to a pipe that each wait polls too, so
// a request that comes between the look at the token and the poll is never missed.
#pragma once

#include <poll.h>

#include "flasher/platform/clock.h"
#include "flasher/platform/stop.h"

namespace flasher {

// A wait_fds timeout that never runs out.
inline constexpr Micros kNoTimeout{-1};

// Lets wait_fds see the token's requests at once (sets the token's waker). Any number
// of tokens may be connected; tests make their own.
void connect_waits(StopToken& token);

// Turns SIGINT, SIGTERM and SIGHUP into requests on `token` and ignores SIGPIPE. The
// handlers do not restart interrupted calls, so a blocking write ends with EINTR. From
// the third request on, when the run has not ended for the first two, `last_resort`
// (async-signal-safe; it should put the terminal back) runs and the process exits
// with code 2.
void install_stop_signals(StopToken& token, void (*last_resort)() noexcept);
// Gives the three signals back to their default actions.
void remove_stop_signals();

// ppoll on the fds (microsecond timeouts, so that pacing keeps its rhythm) for at most `timeout`
// (zero: one look; kNoTimeout: no limit). Returns poll's count, 0 when the time ran out, or -1 with
// errno set: EINTR when a stop request is pending on `stop` (also one made before the call). Other
// interruptions are waited out with the remaining time.
int wait_fds(pollfd* fds, nfds_t count, Micros timeout, const StopToken& stop);

}  // namespace flasher
