// Stop requests on Windows. Ctrl-C, Ctrl-Break and closing the console window become
// requests on one StopToken (the console calls its handler on a thread of its own), and
// every wait of this platform layer goes through wait_handles, which ends at a pending
// request: the token's waker sets an event that each wait includes.
#pragma once

#include <windows.h>

#include "flasher/platform/clock.h"
#include "flasher/platform/stop.h"

namespace flasher {

// A wait_handles timeout that never runs out.
inline constexpr Micros kNoTimeout{-1};

// Lets wait_handles see the token's requests at once (sets the token's waker).
void connect_waits(StopToken& token);

// Turns the console's Ctrl-C, Ctrl-Break and close events into requests on `token`.
// Closing the window, logging off and shutting down give the run a few seconds to send
// its leave sequence before the system ends the process. From the third request on,
// when the run has not ended for the first two, the process exits with code 2.
void install_stop_handler(StopToken& token);
void remove_stop_handler();

// What a wait saw.
enum class WaitResult { Signalled, TimedOut, Stopped };

// Waits for one of the handles (count may be 0: a plain sleep) for at most `timeout`
// (zero: one look; kNoTimeout: no limit). Signalled sets `which`. Stopped when a stop
// request is pending on `stop`, also one made before the call.
WaitResult wait_handles(const HANDLE* handles, DWORD count, Micros timeout, const StopToken& stop,
                        DWORD* which = nullptr);

}  // namespace flasher
