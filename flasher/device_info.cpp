/*
 * Asks the bootloader for its version, signature, buffer size and flash size, prints each answer
 * and keeps the last three in the session. Each question is one command followed by
 * read_value_answer, which decodes the counted reply. Between the signature and the buffer size,
 * the signature is looked up in a device list, taken from a file beside the program or from the
 * built-in text.
 */
#include "flasher/device_info.h"

#include <cstdio>
#include <memory>

#include "flasher/protocol.h"

namespace flasher {

// The state is either one of two wait codes, set above 0xFF so that no received byte equals them,
// or the number of bytes still to come. That count includes the closing ANS_SUCCESS: ANS_ANSWER,
// 3, 0x02, 0x00, ANS_SUCCESS gives 0x200. At most three value bytes fit, so a value is never
// negative and cannot be mistaken for an error.
std::int32_t read_value_answer(SerialLink& link) {
  constexpr int kWaitAnswer = 0x101;
  constexpr int kWaitCount = 0x100;
  int state = kWaitAnswer;
  std::int32_t value = 0;
  for (;;) {
    const int byte = link.receive_byte(kAnswerTicks);
    if (byte < 0) return -1;
    if (state == kWaitAnswer) {
      if (byte == ANS_FAIL) return -2;
      // Any other byte is skipped while waiting for the answer to begin.
      if (byte == ANS_ANSWER) state = kWaitCount;
    } else if (state == kWaitCount) {
      state = byte;
    } else if (state >= 2 && state <= 4) {
      value = value * 256 + byte;
      --state;
    } else if (state == 1) {
      return byte == ANS_SUCCESS ? value : -2;
    } else {
      return -2;  // a count of 0 or above 4
    }
  }
}

std::string device_list_path(const std::string& program_path) {
  const std::size_t slash = program_path.find_last_of("/\\");
  const std::string file =
      slash == std::string::npos ? program_path : program_path.substr(slash + 1);
  // Tested on the file name alone, so a dot in a folder does not count: "/a.b/f" becomes
  // "/a.b/f.DEF", while "flasher.exe" becomes "flasher.DEF".
  const bool has_extension = file.size() >= 4 && file[file.size() - 4] == '.';
  if (!has_extension) return program_path + ".DEF";
  return program_path.substr(0, program_path.size() - 3) + "DEF";
}

std::string device_name_in(std::string_view list, std::uint32_t signature,
                           const std::string& list_path) {
  // Lines are read 199 characters at a time, the line end included; a longer line
  // reads as several.
  constexpr std::size_t kLinePiece = 199;
  // Stays the path only if the loop never runs; the first line that does not match clears it.
  std::string name = list_path;
  while (!list.empty()) {
    // Without a line end, find gives npos and the minimum caps the piece at 199 characters;
    // remove_prefix below then needs its own cap for a shorter last line.
    const std::size_t end = std::min(list.find('\n'), kLinePiece - 1) + 1;
    const std::string line(list.substr(0, end));
    list.remove_prefix(std::min(end, list.size()));
    unsigned long number = 0;
    char word[200];
    // The number is read as hexadecimal, and the name ends at the first white space. The width of
    // 199 leaves room in word for the terminator.
    if (std::sscanf(line.c_str(), "%lX : %199s", &number, word) == 2 && number == signature) {
      return word;
    }
    name.clear();
  }
  return name;
}

std::string lookup_device_name(Session& session, const std::string& list_path,
                               std::uint32_t signature) {
  const std::unique_ptr<InputFile> file = session.open_file(list_path);
  // A copy of the flasher on its own (the window's, in the temporary folder) still
  // names the chip. Only a regular file is read as the list: a FIFO's writer may never
  // come.
  if (!file || !file->regular()) return device_name_in(builtin_device_list(), signature, list_path);
  std::string text;
  std::array<char, 4096> buffer;
  while (text.size() < kDeviceListMax) {
    const std::size_t count = file->read(buffer);
    if (count == 0) break;
    text.append(buffer.data(), count);
  }
  // A file that was read replaces the built-in list entirely: a signature it lacks gives "", with
  // no second lookup.
  return device_name_in(text, signature, list_path);
}

namespace {

std::int32_t query(Session& session, std::uint8_t command) {
  session.link.send_command(command);
  return read_value_answer(session.link);
}

}  // namespace

int read_device_info(Session& session) {
  const std::int32_t version = query(session, CMD_VERSION);
  // The high part is the major number and the low byte the minor: 0x0201 prints as V2.1.
  session.printf("Bootloader V%lX.%lX\n",
                 static_cast<unsigned long>(static_cast<std::uint32_t>(version >> 8)),
                 static_cast<unsigned long>(version & 0xFF));

  const std::int32_t signature = query(session, CMD_SIGNATURE);
  if (signature == -1) return 1;
  session.signature = static_cast<std::uint32_t>(signature);
  const std::string name = lookup_device_name(session, device_list_path(session.program_path),
                                              static_cast<std::uint32_t>(signature));
  session.printf("Target: %06lX %s\n",
                 static_cast<unsigned long>(static_cast<std::uint32_t>(signature)), name.c_str());

  const std::int32_t buffer = query(session, CMD_BUFFSIZE);
  if (buffer == -1) return 1;
  session.buffer_size = static_cast<std::uint16_t>(buffer);
  session.printf("Buffer: %ld Byte\n", static_cast<long>(buffer));

  const std::int32_t flash = query(session, CMD_FLASHSIZE);
  if (flash == -1 || static_cast<std::uint32_t>(flash) > kFlashSizeMax) return 1;
  session.flash_size = static_cast<std::uint32_t>(flash);
  session.printf("Size available: %ld Byte\n", static_cast<long>(flash));
  return 0;
}

}  // namespace flasher
