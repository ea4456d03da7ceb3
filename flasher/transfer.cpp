#include "flasher/transfer.h"

#include <array>
#include <memory>
#include <string_view>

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

// The progress field of a pass's line: on a terminal rewritten in place at every block
// end; for a pipe or file written once, with the value a terminal ends up showing, when
// the pass ends (also when a stop or a lost port ends it).
class ProgressField {
 public:
  explicit ProgressField(Session& session)
      : session_(session), terminal_(session.console.is_terminal()) {}
  ProgressField(const ProgressField&) = delete;
  ProgressField& operator=(const ProgressField&) = delete;
  ~ProgressField() {
    if (!started_ || ended_) return;
    try {
      show_last();
    } catch (...) {
      // The output is gone: nobody reads the field.
    }
  }

  // The start of the line: the pass, its file, the range's start and the field.
  void start(const char* pass, const std::string& file_name) {
    session_.printf(terminal_ ? "%s %s: 00000 - 00000" : "%s %s: 00000 - ", pass,
                    file_name.c_str());
    started_ = true;
  }
  void show(std::uint32_t value) {
    value_ = value;
    if (terminal_) session_.printf("\b\b\b\b\b%05lX", static_cast<unsigned long>(value));
  }
  // The end of the line: " successful\n" or " failed!\n".
  void end(std::string_view result) {
    show_last();
    ended_ = true;
    session_.print(result);
  }

 private:
  void show_last() {
    if (!terminal_) session_.printf("%05lX", static_cast<unsigned long>(value_));
  }

  Session& session_;
  bool terminal_;
  std::uint32_t value_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

// Starts the pass; false when the bootloader offers no verify.
bool start_pass(Session& session, ProgressField& field, const std::string& file_name,
                bool program) {
  if (program) {
    field.start("Program", file_name);
    session.link.send_command(CMD_PROGRAM);
    return true;
  }
  // Only a fresh answer may say that there is no verify.
  session.link.drop_unasked();
  session.link.send_command(CMD_VERIFY);
  if (session.link.receive_byte(kAnswerTicks) == ANS_BADCOMMAND) {
    session.print("Verify not available\n");
    return false;
  }
  field.start("Verify", file_name);
  return true;
}

int fail(ProgressField& field) {
  field.end(" failed!\n");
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
  ProgressField field(session);
  if (!start_pass(session, field, file_name, program)) return 0;

  SerialLink& link = session.link;
  std::uint16_t countdown = session.buffer_size;
  for (std::uint32_t address = 0;; ++address) {
    link.send_data_byte(session.image[address]);
    if (--countdown == 0) {
      session.stop.check();
      field.show(address + 1);
      if (program && link.receive_byte(kBlockTicks) != ANS_CONTINUE) return fail(field);
      countdown = session.buffer_size;
    }
    if (address == highest) break;
  }
  // The pass's outcome is the answer to this end, and only a fresh one counts.
  link.drop_unasked();
  link.send_byte(ESCAPE);
  link.send_byte(CMD_END);
  field.show(highest);
  if (link.receive_byte(kBlockTicks) != ANS_SUCCESS) return fail(field);
  field.end(" successful\n");
  return 0;
}

}  // namespace flasher
