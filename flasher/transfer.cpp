#include "flasher/transfer.h"

#include "flasher/hex_reader.h"
#include "flasher/protocol.h"

namespace flasher {
namespace {

void show_progress(Session& session, std::uint32_t value) {
  session.printf("\b\b\b\b\b%05lX", static_cast<unsigned long>(value));
}

// Starts the pass; false when the bootloader offers no verify.
bool start_pass(Session& session, const std::string& file_name, bool program) {
  if (program) {
    session.printf("Program %s: 00000 - 00000", file_name.c_str());
    session.link.send_command(CMD_PROGRAM);
    return true;
  }
  session.link.send_command(CMD_VERIFY);
  if (session.link.receive_byte(kAnswerTicks) == ANS_BADCOMMAND) {
    session.print("Verify not available\n");
    return false;
  }
  session.printf("Verify %s: 00000 - 00000", file_name.c_str());
  return true;
}

int fail(Session& session) {
  session.print(" failed!\n");
  return 1;
}

}  // namespace

int transfer_hex_file(Session& session, const std::string& file_name, int mode) {
  std::uint32_t highest = 0;
  if (load_hex_file(session, file_name, highest) != 0) return 1;
  const bool program = mode == kProgramPass;
  if (!start_pass(session, file_name, program)) return 0;

  SerialLink& link = session.link;
  std::uint16_t countdown = session.buffer_size;
  for (std::uint32_t address = 0;; ++address) {
    link.send_data_byte(session.image[address]);
    if (--countdown == 0) {
      show_progress(session, address + 1);
      if (program && link.receive_byte(kBlockTicks) != ANS_CONTINUE) return fail(session);
      countdown = session.buffer_size;
    }
    if (address == highest) break;
  }
  link.send_byte(ESCAPE);
  link.send_byte(CMD_END);
  show_progress(session, highest);
  if (link.receive_byte(kBlockTicks) != ANS_SUCCESS) return fail(session);
  session.print(" successful\n");
  return 0;
}

}  // namespace flasher
