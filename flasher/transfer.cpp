/*
 * Loads a hex file into the session's image and streams it over the serial link to program or
 * verify the target. transfer_hex_file loads first, so a file that fails to load sends nothing;
 * start_pass then sends the command and prints the line whose last digits show_progress
 * overwrites. The loop sends one byte per address and, when programming, waits for an answer after
 * each full block. An escape and an end command close the pass, and the answer to them decides the
 * result.
 */
#include "flasher/transfer.h"

#include <array>
#include <memory>

#include "flasher/end_run.h"
#include "flasher/hex_reader.h"
#include "flasher/protocol.h"

namespace flasher {
namespace {

// Reads the whole file into the loader, or as much as its outcome needs.
void read_into(InputFile& file, HexLoader& loader) {
  std::array<char, 4096> buffer;
  for (;;) {
    const std::size_t count = file.read(buffer);
    if (count == 0 || !loader.feed(std::string_view(buffer.data(), count))) return;
  }
}

void show_progress(Session& session, std::uint32_t value) {
  // Five backspaces return to the start of the old address, so the line must end in exactly five
  // digits; 0x1A0 is shown as 001A0.
  session.printf("\b\b\b\b\b%05lX", static_cast<unsigned long>(value));
}

// Starts the pass; false when the bootloader offers no verify.
bool start_pass(Session& session, const std::string& file_name, bool program) {
  if (program) {
    session.printf("Program %s: 00000 - 00000", file_name.c_str());
    session.link.send_command(CMD_PROGRAM);
    return true;
  }
  // Only a fresh answer may say that there is no verify.
  session.link.drop_unasked();
  session.link.send_command(CMD_VERIFY);
  // Any other value returned here lets the pass go on; only this answer means that verify is
  // missing.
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

int load_hex_file(Session& session, const std::string& file_name, std::uint32_t& highest_address) {
  HexLoader loader(session.image);
  {
    const std::unique_ptr<InputFile> file = session.open_file(file_name);
    if (!file) {
      session.printf("File %s open failed !\n", file_name.c_str());
      return 1;
    }
    read_into(*file, loader);
  }  // closed before anything is sent
  // The status is known only once the reading is over, as finish() gives the verdict on the whole
  // file.
  const HexLoad load = loader.finish();
  switch (load.status) {
    case HexLoad::Status::BadRecord:
      session.printf("File %s: bad record in line %zu\n", file_name.c_str(), load.bad_line);
      return 1;
    case HexLoad::Status::NoData:
      session.printf("File %s: no data records\n", file_name.c_str());
      return 1;
    case HexLoad::Status::TooLarge:
      end_run(session, "Hex-file to large for target!", 1);
    case HexLoad::Status::Loaded:
      break;
  }
  highest_address = load.highest_address;
  return 0;
}

int transfer_hex_file(Session& session, const std::string& file_name, int mode) {
  std::uint32_t highest = 0;
  if (load_hex_file(session, file_name, highest) != 0) return 1;
  const bool program = mode == kProgramPass;
  if (!start_pass(session, file_name, program)) return 0;

  SerialLink& link = session.link;
  std::uint16_t countdown = session.buffer_size;
  for (std::uint32_t address = 0;; ++address) {
    link.send_data_byte(session.image[address]);
    // With a buffer size of 256 this reaches zero after address 0xFF, and the progress shows
    // 00100, the number of bytes sent so far. A stop request is looked for here too, once a block.
    if (--countdown == 0) {
      session.stop.check();
      show_progress(session, address + 1);
      // Programming waits for the bootloader to ask for more before the next block goes out;
      // verify streams on without an answer.
      if (program && link.receive_byte(kBlockTicks) != ANS_CONTINUE) return fail(session);
      countdown = session.buffer_size;
    }
    // Tested after the send, so the byte at the highest address goes out too, and an image that
    // ends at address 0 still sends one byte. A partly filled last block gets no answer of its
    // own.
    if (address == highest) break;
  }
  // The pass's outcome is the answer to this end, and only a fresh one counts.
  link.drop_unasked();
  link.send_byte(ESCAPE);
  link.send_byte(CMD_END);
  show_progress(session, highest);
  if (link.receive_byte(kBlockTicks) != ANS_SUCCESS) return fail(session);
  session.print(" successful\n");
  return 0;
}

}  // namespace flasher
