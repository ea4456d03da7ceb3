/*
 * Turns command-line words into a CommandLine by way of one table. parse_command_line() splits
 * each argument into a name and a value, looks the name up in option_table() and runs that entry's
 * handler, which converts the text and stores it in the ServerOptions. Numeric text goes through
 * parse_number(), so a malformed or too large number ends as a UsageError instead of a wrapped
 * value. Handlers run in argument order: a repeated plain option keeps its last value, while line
 * faults add up.
 */
#include "simulator/tool_options.h"

#include <charconv>
#include <functional>
#include <map>

#include "flasher/connection.h"

namespace simulator {

// Written by hand and not built from option_table(): an option added, renamed or removed there
// needs the same change here. The doubled backslash prints as one.
const char* const kToolHelp =
    "Usage: simtarget [options]\n"
    "Serves a simulated bootloader on a new pseudo-terminal (its slave path is printed\n"
    "on stdout) or on a serial device.\n"
    "\n"
    "Terminal:\n"
    "  --device PATH         serve this serial device instead of a pty\n"
    "  --link PATH           make PATH a symlink to the pty's slave\n"
    "  --baud N              pace the line at N Baud\n"
    "  --pace                pace the line at the rate the flasher sets\n"
    "  --expect-baud N       report when the flasher sets another rate\n"
    "  --echo-delay MS       everything the bootloader sends (echoes and answers)\n"
    "                        reaches the flasher MS milliseconds late, as through\n"
    "                        a USB adapter\n"
    "Bootloader:\n"
    "  --init TEXT           init string (default Kwiz; \\ooo, three octal digits,\n"
    "                        for any byte, as the flasher's -I)\n"
    "  --version V           version, as 0x0102 or 1.2\n"
    "  --signature N         24-bit signature (default 0x5A4D32)\n"
    "  --buffer N            program block size (default 256; 0 means 65536)\n"
    "  --flash-size N        flash size (default 0x20000)\n"
    "  --no-crc              answer CMD_CHECKCRC as a bad command\n"
    "  --no-verify           answer CMD_VERIFY as a bad command\n"
    "  --one-wire            echo every byte heard\n"
    "  --page-write-us N     time to write a block before answering it\n"
    "  --answer-delay C:US   answer command C (a code, such as 0x06) US microseconds late\n"
    "Faults (DIR is to or from, POS counts that direction's bytes from 0):\n"
    "  --drop DIR:POS        lose the byte\n"
    "  --corrupt DIR:POS[:X] XOR the byte with X (default 0x01)\n"
    "  --duplicate DIR:POS   deliver the byte twice\n"
    "  --insert DIR:POS:V    deliver V before the byte\n"
    "  --append DIR:POS:V    deliver V after the byte\n"
    "  --fail-block K        answer program block K with ANS_FAIL\n"
    "  --silent-block K      leave program block K unanswered\n"
    "  --final-answer B      answer the end of a pass with byte B\n"
    "  --refuse-query CODE   answer this value query with ANS_FAIL\n"
    "Files and ending:\n"
    "  --flash-in FILE       initial flash content\n"
    "  --flash-out FILE      write the flash there when a run ends\n"
    "  --stats FILE          write counters there when a run ends and at exit\n"
    "  --exit-after-runs N   exit after N runs\n"
    "  --help                show this text\n";

namespace {

using Handler = std::function<void(ServerOptions&, const std::string&)>;

// With takes_value false the handler gets an empty string and ignores it; parse_command_line() has
// by then refused "--name=value" for such an option.
struct OptionSpec {
  bool takes_value;
  Handler apply;
};

// The limit is checked before the cast, so the cast cannot cut anything off: 4294967296 throws and
// does not become 0.
std::uint32_t u32(const std::string& text) {
  return static_cast<std::uint32_t>(parse_number(text, UINT32_MAX));
}
// Same rule for one byte: 255 and 0xFF pass, 256 throws.
std::uint8_t u8(const std::string& text) {
  return static_cast<std::uint8_t>(parse_number(text, 0xFF));
}

// With a dot, the halves become the high and low byte, each up to 255: "1.2" gives 1 << 8 | 2 =
// 0x0102 and "1.10" gives 0x010A. Without one, the text is the whole 16-bit value. Only the first
// dot splits, so "1.2.3" leaves "2.3" for the low byte, which parse_number() refuses.
std::uint16_t parse_version(const std::string& text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return static_cast<std::uint16_t>(parse_number(text, 0xFFFF));
  return static_cast<std::uint16_t>(parse_number(text.substr(0, dot), 0xFF) << 8 |
                                    parse_number(text.substr(dot + 1), 0xFF));
}

// "0x06:500" makes the answer to command 6 wait 500 microseconds. Giving the same command again
// replaces its delay; other commands keep theirs.
void add_answer_delay(Options& target, const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) throw UsageError("bad answer delay '" + text + "'");
  target.answer_delay[u8(text.substr(0, colon))] = flasher::Micros(u32(text.substr(colon + 1)));
}

// The kind is captured by value because the handler is stored in the static table and runs long
// after this call has returned.
Handler fault(FaultKind kind) {
  return [kind](ServerOptions& o, const std::string& v) {
    o.faults.push_back(parse_line_fault(kind, v));
  };
}

const std::map<std::string, OptionSpec>& option_table() {
  using O = ServerOptions;
  using S = const std::string&;
  // Built on the first call and kept for the rest of the program. Keys carry no leading dashes, as
  // the lookup strips them. "help" has no entry because it is dealt with before the lookup.
  static const std::map<std::string, OptionSpec> table = {
      {"device", {true, [](O& o, S v) { o.device = v; }}},
      {"link", {true, [](O& o, S v) { o.link = v; }}},
      {"baud", {true, [](O& o, S v) { o.baud = u32(v); }}},
      {"pace", {false, [](O& o, S) { o.pace = true; }}},
      {"expect-baud", {true, [](O& o, S v) { o.expect_baud = u32(v); }}},
      {"echo-delay",
       {true, [](O& o, S v) { o.echo_delay = std::chrono::milliseconds(parse_number(v, 10000)); }}},
      {"init", {true, [](O& o, S v) { o.target.init_string = flasher::decode_init_string(v); }}},
      {"version", {true, [](O& o, S v) { o.target.version = parse_version(v); }}},
      {"signature",
       {true,
        [](O& o, S v) {
          // The limit keeps the signature to 24 bits: 0x1000000 is refused, not masked.
          o.target.signature = static_cast<std::uint32_t>(parse_number(v, 0xFFFFFF));
        }}},
      {"buffer", {true, [](O& o, S v) { o.target.buffer_size = u32(v); }}},
      {"flash-size", {true, [](O& o, S v) { o.target.flash_size = u32(v); }}},
      {"no-crc", {false, [](O& o, S) { o.target.crc_check = false; }}},
      {"no-verify", {false, [](O& o, S) { o.target.verify = false; }}},
      {"one-wire", {false, [](O& o, S) { o.target.one_wire = true; }}},
      {"page-write-us",
       {true, [](O& o, S v) { o.target.page_write_time = flasher::Micros(u32(v)); }}},
      {"answer-delay", {true, [](O& o, S v) { add_answer_delay(o.target, v); }}},
      {"drop", {true, fault(FaultKind::Drop)}},
      {"corrupt", {true, fault(FaultKind::Corrupt)}},
      {"duplicate", {true, fault(FaultKind::Duplicate)}},
      {"insert", {true, fault(FaultKind::Insert)}},
      {"append", {true, fault(FaultKind::Append)}},
      {"fail-block", {true, [](O& o, S v) { o.target.faults.fail_block = u32(v); }}},
      {"silent-block", {true, [](O& o, S v) { o.target.faults.silent_block = u32(v); }}},
      {"final-answer", {true, [](O& o, S v) { o.target.faults.final_answer = u8(v); }}},
      {"refuse-query", {true, [](O& o, S v) { o.target.faults.refuse_query = u8(v); }}},
      {"flash-in", {true, [](O& o, S v) { o.flash_in = v; }}},
      {"flash-out", {true, [](O& o, S v) { o.flash_out = v; }}},
      {"stats", {true, [](O& o, S v) { o.stats = v; }}},
      {"exit-after-runs", {true, [](O& o, S v) { o.exit_after_runs = u32(v); }}},
  };
  return table;
}

// Empty parts are kept, so the result has at least one element: "" gives {""} and "to:" gives
// {"to", ""}. A missing position therefore still counts as a part and is refused later as a
// number.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  // What follows the last separator, or the whole text when there is none.
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

std::uint64_t parse_number(const std::string& text, std::uint64_t max) {
  // from_chars does not accept a "0x" prefix, so it is skipped by hand. A bare "0x" is too short
  // to count as hexadecimal; it is read as decimal, stops at the 'x' and is refused. A leading
  // zero alone does not mean octal: "010" is 10.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
  // The end check refuses trailing characters such as "12k", which from_chars would otherwise read
  // as 12. A value beyond 64 bits comes back as an error code, and one that fits but exceeds the
  // caller's limit is caught last.
  if (text.empty() || error != std::errc() || end != last || value > max) {
    throw UsageError("not a number up to " + std::to_string(max) + ": '" + text + "'");
  }
  return value;
}

// For Corrupt, "from:3:0x10" gives direction FromTarget, position 3 and value 0x10. The value is
// limited to one byte, the position only to 64 bits.
LineFault parse_line_fault(FaultKind kind, const std::string& text) {
  const std::vector<std::string> parts = split(text, ':');
  const bool needs_value = kind == FaultKind::Insert || kind == FaultKind::Append;
  const bool may_have_value = needs_value || kind == FaultKind::Corrupt;
  const std::size_t count = parts.size();
  // Insert and Append need exactly three parts, Corrupt takes two or three, and the other kinds
  // exactly two. Past this check parts[1] exists, and a third part is present only where the kind
  // has a use for it.
  if (count < 2 || count > (may_have_value ? 3u : 2u) || (needs_value && count != 3)) {
    throw UsageError("bad line fault '" + text + "'");
  }
  LineFault fault;
  fault.kind = kind;
  if (parts[0] == "to") {
    fault.direction = Direction::ToTarget;
  } else if (parts[0] == "from") {
    fault.direction = Direction::FromTarget;
  } else {
    throw UsageError("a line fault's direction is to or from: '" + text + "'");
  }
  fault.position = parse_number(parts[1], UINT64_MAX);
  if (count == 3) {
    fault.value = u8(parts[2]);
  } else if (kind == FaultKind::Corrupt) {
    fault.value = 0x01;  // a single flipped bit
  }
  return fault;
}

// The first bad argument throws, so a caller gets either a complete result or none.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing goes on after a help request, so a bad argument further along still throws.
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      continue;
    }
    // Starting the backward search at index 0 makes this a prefix test: a "--" later in the
    // argument does not count.
    if (arg.rfind("--", 0) != 0) throw UsageError("unexpected argument '" + arg + "'");
    const std::size_t equals = arg.find('=');
    // For "--baud=9600" the '=' is at 6, so the name is the 4 characters from index 2. Only the
    // first '=' splits; later ones belong to the value.
    const std::string name =
        arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const auto entry = option_table().find(name);
    if (entry == option_table().end()) throw UsageError("unknown option '" + arg + "'");
    std::string value;
    if (equals != std::string::npos) {
      if (!entry->second.takes_value) throw UsageError("--" + name + " takes no value");
      value = arg.substr(equals + 1);
    } else if (entry->second.takes_value) {
      if (i + 1 == args.size()) throw UsageError("--" + name + " needs a value");
      // The next argument is taken as it is, even when it starts with "--", and the increment
      // keeps the loop from reading it again as an option.
      value = args[++i];
    }
    entry->second.apply(line.options, value);
  }
  return line;
}

}  // namespace simulator
