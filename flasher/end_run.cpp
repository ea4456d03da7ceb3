#include "flasher/end_run.h"

#include <string>

namespace flasher {

namespace {

// The pause at the very end, in ticks.
constexpr std::uint32_t kEndPauseTicks = 3;

// The leave sequence; false when a stop request came meanwhile.
bool send_leave_sequence(SerialLink& link) {
  try {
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
  const bool unhurried = !session.link.is_open() || send_leave_sequence(session.link);
  session.image.clear();
  session.image.shrink_to_fit();
  session.print(std::string(message) + "\n");
  if (unhurried) {
    // Also cut short by a stop request.
    const std::uint32_t t = ticks(session.clock);
    session.clock.sleep_until(start_of_tick(std::uint64_t{t} + kEndPauseTicks));
  }
  throw RunEnd{exit_code};
}

}  // namespace flasher
