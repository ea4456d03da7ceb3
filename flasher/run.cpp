#include "flasher/run.h"

#include <cstdio>
#include <optional>
#include <string>

#include "flasher/connection.h"
#include "flasher/device_info.h"
#include "flasher/transfer.h"

namespace flasher {

int show_help(Session& session) {
  std::int16_t flag = 0;
  if (get_switch(session.args, SwitchKind::Flag, '?', flag) == 0) return 0;
  session.print(kHelpText);
  session.console.read_key();
  return 1;
}

namespace {

// A file name or init string longer than its buffer is refused rather than cut.
void check_value_lengths(Session& session) {
  struct Limit {
    char letter;
    std::size_t max;
    const char* what;
  };
  for (const Limit& limit :
       {Limit{'P', kFileNameMax, "file name"}, Limit{'V', kFileNameMax, "file name"},
        Limit{'I', kInitValueMax, "init string"}}) {
    std::string value;
    // A value of exactly the maximum length still passes.
    if (get_switch(session.args, SwitchKind::String, limit.letter, value) == 1 &&
        value.size() > limit.max) {
      char message[128];
      std::snprintf(message, sizeof message, "Switch /%c: %s longer than %zu characters",
                    limit.letter, limit.what, limit.max);
      end_run(session, message, 1);
    }
  }
}

// The "/S" signature the target must have (an IDE's board passes its chip's), or none.
// A value that is no signature is refused, so that no check is lost to a typing error.
std::optional<std::uint32_t> expected_signature(Session& session) {
  std::string value;
  if (get_switch(session.args, SwitchKind::String, 'S', value) == 0 || value.empty()) return {};
  if (value.size() > 6 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    end_run(session, "Switch /S: not a signature (up to six hexadecimal digits, as in -S1E950F)",
            1);
  }
  return static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
}

// A signature with its name from the device list, where the list has one.
std::string described(Session& session, std::uint32_t signature) {
  const std::string list = device_list_path(session.program_path);
  const std::string name = lookup_device_name(session, list, signature);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%06lX", static_cast<unsigned long>(signature));
  return name.empty() || name == list ? hex : std::string(hex) + " " + name;
}

// Another chip than the one expected ends the run before anything is written to it.
void check_target(Session& session, std::optional<std::uint32_t> expected) {
  if (!expected || session.signature == *expected) return;
  end_run(session,
          "Wrong target: found " + described(session, session.signature) + ", expected " +
              described(session, *expected),
          1);
}

void allocate_image(Session& session) {
  // Assigning zero bytes would succeed and leave an empty image, so a size of 0 is refused here.
  if (session.flash_size == 0) end_run(session, "Memory allocation error !", 1);
  try {
    session.image.assign(session.flash_size, 0xFF);
  } catch (const std::bad_alloc&) {
    end_run(session, "Memory allocation error !", 1);
  }
}

// A pass runs when its switch names a file.
void run_pass(Session& session, char letter, int mode, const char* failure) {
  std::string name;
  if (get_switch(session.args, SwitchKind::String, letter, name) == 1 && !name.empty()) {
    if (transfer_hex_file(session, name, mode) != 0) end_run(session, failure, 1);
  }
}

void run_sequence(Session& session) {
  check_value_lengths(session);
  const std::optional<std::uint32_t> expected = expected_signature(session);
  set_init_string(session);
  switch (connect_bootloader(session)) {
    case 1:
      end_run(session, "\nAborted", 2);
    case 2:
      end_run(session, "\nNo answer from the bootloader", 1);
  }
  const int first_crc = session.link.check_crc();
  if (read_device_info(session) != 0) end_run(session, "Error, wrong device informations", 1);
  check_target(session, expected);
  if (first_crc != 2 && session.link.check_crc() != 0) end_run(session, "CRC-Error", 1);
  allocate_image(session);
  const std::uint32_t start_tick = ticks(session.clock);
  run_pass(session, 'P', kProgramPass, "Program-Error");
  run_pass(session, 'V', kVerifyPass, "Verify-Error");
  if (first_crc != 2) {
    if (session.link.check_crc() != 0) end_run(session, "CRC-Error", 1);
    session.print("CRC: o.k.\n");
  }
  const std::uint32_t elapsed = ticks(session.clock) - start_tick;
  session.printf("Elapsed time: %4.2f seconds\n", static_cast<double>(elapsed) / kTicksPerSecond);
  end_run(session, "", 0);
}

}  // namespace

int show_com_map(Session& session, Platform& platform) {
  std::int16_t flag = 0;
  if (get_switch(session.args, SwitchKind::Flag, 'L', flag) == 0) return 0;
  session.print(platform.com_map());
  return 1;
}

int run_flasher(const Args& args, Platform& platform) {
  Session session(args, platform);
  if (show_help(session) == 1) return 2;
  if (show_com_map(session, platform) == 1) return 0;
  try {
    // Handlers of one try do not catch what a sibling throws, so a RunEnd raised by end_run inside
    // them needs the outer try.
    try {
      run_sequence(session);
    } catch (const StopRequest&) {
      // Ctrl-C or SIGTERM: ends the run as an abort by key does.
      end_run(session, "\nAborted", 2);
    } catch (const PortError& error) {
      // The port cannot be opened, or failed in the middle of the run (an adapter
      // unplugged, say).
      end_run(session, std::string("\n") + error.what(), 1);
    } catch (const std::exception& error) {
      // Whatever else went wrong still ends the run the one way.
      end_run(session, std::string("\nError: ") + error.what(), 1);
    }
  } catch (const RunEnd& end) {
    return end.exit_code;
  }
  return 1;
}

}  // namespace flasher
