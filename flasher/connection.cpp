#include "flasher/connection.h"

#include "flasher/com_ports.h"
#include "flasher/protocol.h"

namespace flasher {

std::int16_t decode_escape(const char* text) {
  if (text[0] != '\\') return -1;
  if (text[1] == '\0' || text[2] == '\0' || text[3] == '\0') return -2;
  // Characters count as their code minus '0', codes above 127 as negative ones.
  auto digit = [](char c) { return static_cast<std::int16_t>(static_cast<signed char>(c) - 48); };
  return static_cast<std::int16_t>((digit(text[1]) * 8 + digit(text[2])) * 8 + digit(text[3]));
}

std::string decode_init_string(const std::string& value) {
  std::string decoded;
  for (std::size_t i = 0; i < value.size();) {
    const std::int16_t escape = decode_escape(value.c_str() + i);
    if (escape >= 0) {
      decoded.push_back(static_cast<char>(escape & 0xFF));
      i += 4;
    } else {
      decoded.push_back(value[i]);
      i += 1;
    }
  }
  // A decoded NUL ends the string there, as a terminator would.
  return decoded.substr(0, decoded.find('\0'));
}

void set_init_string(Session& session) {
  std::string value;
  if (get_switch(session.args, SwitchKind::String, 'I', value) == 0 || value.empty()) return;
  session.init_string = decode_init_string(value);
}

namespace {

constexpr char kSpinner[4] = {'|', '/', '-', '\\'};

// "-F" (not in the help text) lifts the ceiling of 115200: a rate above it is kept, and
// the port's driver sets it exactly or refuses it. "-F-" leaves the ceiling in place.
bool fast_lane(const Args& args) {
  std::int16_t fast = 0;
  get_switch(args, SwitchKind::Flag, 'F', fast);
  return fast != 0;
}

std::uint32_t baud_from_switch(const Args& args) {
  std::int32_t baud = kDefaultBaud;
  get_switch(args, SwitchKind::Long, 'B', baud);
  const std::uint32_t rate = static_cast<std::uint32_t>(baud);
  if (rate < kMinBaud) return kMinBaud;
  // A negative number is no rate above the ceiling: it stays 115200 with "-F" too.
  if (rate > kMaxBaud && !(baud > 0 && fast_lane(args))) return kMaxBaud;
  return rate;
}

// COM1 for any number outside the table.
ComPort com_port_from_switch(const Args& args) {
  std::int16_t number = 1;
  get_switch(args, SwitchKind::Int, 'C', number);
  return com_port(number).value_or(*com_port(1));
}

// When the wake-up gives up: the "/W" limit in seconds after `start`; never without it
// (or with a limit of 0 or less).
Micros wake_deadline(const Args& args, Micros start) {
  std::int32_t seconds = 0;
  get_switch(args, SwitchKind::Long, 'W', seconds);
  if (seconds <= 0) return Micros::max();
  return start + std::chrono::seconds(seconds);
}

// The init-string character whose echo marks a one-wire line (the terminator for a
// one-character string).
std::uint8_t echo_marker(const std::string& init) {
  return init.size() >= 2 ? static_cast<std::uint8_t>(init[1]) : 0;
}

// One pass: the init string and 0xFF, a look after every byte. True on ANS_CONNECT.
bool send_init_pass(Session& session, bool& one_wire_seen) {
  std::string bytes = session.init_string;
  bytes.push_back('\xFF');
  const std::uint8_t marker = echo_marker(session.init_string);
  for (char c : bytes) {
    session.link.send_byte(static_cast<std::uint8_t>(c));
    const int answer = session.link.receive_byte(kLook);
    if (answer < 0) continue;
    if (answer == marker) one_wire_seen = true;
    if (answer == ANS_CONNECT) return true;
  }
  return false;
}

void sync_after_connect(Session& session) {
  session.link.send_command(CMD_SYNC);
  for (;;) {
    const int answer = session.link.receive_byte(kAnswerTicks);
    if (answer == ANS_SUCCESS || answer < 0) return;
  }
}

}  // namespace

int connect_bootloader(Session& session) {
  const Micros deadline = wake_deadline(session.args, session.clock.now());
  std::uint32_t spinner_ref = ticks(session.clock);
  session.link.baud_rate = baud_from_switch(session.args);
  const ComPort port = com_port_from_switch(session.args);
  // A pipe or file gets the line as a terminal ends up showing it: no spinner.
  const bool terminal = session.console.is_terminal();
  session.printf(terminal ? "COM %d at %ld Baud:  " : "COM %d at %ld Baud:", port.number,
                 static_cast<long>(session.link.baud_rate));
  std::int16_t simulated = 0;
  const bool builtin_target = get_switch(session.args, SwitchKind::Flag, 'D', simulated) != 0;
  session.link.port = builtin_target ? kBuiltinTargetPort : port;
  session.link.uart_init();
  // Nothing is sent past the limit: at the lowest rates a byte takes seconds.
  session.link.limit_output(deadline);

  bool one_wire_seen = false;
  std::uint16_t spinner_step = 0;
  for (;;) {
    session.stop.check();
    // Compared as a signed 32-bit difference, so the tick count may wrap.
    if (static_cast<std::int32_t>(ticks(session.clock) - spinner_ref) > 6) {
      spinner_ref += 5;
      ++spinner_step;
      if (terminal) session.printf("\b%c", kSpinner[spinner_step % 4]);
    }
    if (session.console.key_pressed()) {
      session.console.read_key();
      return 1;
    }
    if (session.clock.now() >= deadline) return 2;
    if (send_init_pass(session, one_wire_seen)) break;
  }
  session.link.limit_output(Micros::max());
  if (one_wire_seen) session.link.set_one_wire();
  session.printf(terminal ? "\bConnected%s\n" : " Connected%s\n",
                 one_wire_seen ? " (One wire)" : "");
  sync_after_connect(session);
  return 0;
}

}  // namespace flasher
