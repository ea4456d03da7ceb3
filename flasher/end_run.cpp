#include "flasher/end_run.h"

#include <chrono>
#include <string>

#include "flasher/protocol.h"

namespace flasher {

namespace {

// The pause at the very end, in ticks.
constexpr std::uint32_t kEndPauseTicks = 3;

// At the lowest rates the line takes seconds a byte: what has not gone out within the
// leave limit is dropped, so that every run ends within about a second.
constexpr Micros kLeaveLimit = std::chrono::milliseconds(kLeaveLimitMs);

// The leave sequence; false when a stop request came meanwhile.
bool send_leave_sequence(SerialLink& link, Clock& clock) {
  try {
    link.limit_output(clock.now() + kLeaveLimit);
    link.send_command(CMD_END);
    link.send_command(CMD_SYNC);
    link.send_command(CMD_START);
    link.drain();
  } catch (const StopRequest&) {
    return false;  // a stop request while leaving: the run ends at once
  } catch (const PortError&) {
    // The port failed while leaving: nothing more can reach the bootloader.
  }
  return true;
}

}  // namespace

void end_run(Session& session, std::string_view message, int exit_code) {
  const bool unhurried =
      !session.link.is_open() || send_leave_sequence(session.link, session.clock);
  session.image.clear();
  session.image.shrink_to_fit();
  // On a line of its own, without an empty line before it.
  if (session.at_line_start() && message.starts_with('\n')) message.remove_prefix(1);
  session.print(std::string(message) + "\n");
  if (unhurried) {
    // Also cut short by a stop request.
    const std::uint32_t t = ticks(session.clock);
    session.clock.sleep_until(start_of_tick(std::uint64_t{t} + kEndPauseTicks));
  }
  throw RunEnd{exit_code};
}

}  // namespace flasher
