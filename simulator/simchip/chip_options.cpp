/*
 * Turns the argument strings into an Options value in one pass over them. parse_command_line
 * splits off a name and looks it up first among the switches, then among the options that take a
 * value, whose setters convert the text and store it. A bad argument ends the parse with a
 * UsageError, which main prints before it exits with 2. Rules that involve more than one argument,
 * or a missing one, are checked after the loop, so the order of arguments doesn't matter to them.
 */
#include "simulator/simchip/chip_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace simchip {

// The defaults in parentheses are typed by hand and repeat the initializers in Options; change
// both together, and keep the names in step with the two tables below. The header's extern
// declaration gives this constant external linkage, so main can print it.
const char* const kHelp =
    "simchip: an AVR chip simulated by simavr, its UART on a new pseudo-terminal whose\n"
    "path is the first line on stdout. The chip runs in real time, the line at the rate\n"
    "the firmware set, and SPM takes the datasheet's page erase and write times.\n"
    "\n"
    "  --mcu NAME              atmega328p, atmega2560, ... (required)\n"
    "  --frequency HZ          CPU clock (16000000)\n"
    "  --boot FILE             ELF or Intel HEX at its own addresses; the chip starts at\n"
    "                          its lowest address (required)\n"
    "  --boot-address ADDR     start there instead\n"
    "  --flash-hex FILE        more flash content, Intel HEX (repeatable)\n"
    "  --reset-flags BITS      MCUSR at power-on (0x01, PORF)\n"
    "  --hold-until-input      keep the chip in reset until the host's first byte, then\n"
    "                          start it as after an external reset (as a serial adapter\n"
    "                          resets a board when a program opens it); the host's bytes\n"
    "                          wait for the firmware's receiver\n"
    "  --reset-at-erase N      external reset as the N-th page erase starts\n"
    "  --page-erase-us US      SPM page erase time (4500)\n"
    "  --page-write-us US      SPM page write time (4500)\n"
    "  --nrww-start ADDR       SPM at or above ADDR halts the CPU while it runs\n"
    "  --host-baud RATE        the host sends at RATE Baud, whatever it set on its\n"
    "                          terminal (default: the rate it set there)\n"
    "  --noisy-byte N          noise breaks the stop bit of the host's N-th byte (a\n"
    "                          frame error), counted from 1 among the bytes the UART\n"
    "                          took since power-on\n"
    "  --flip-bit N            noise flips the lowest bit of the host's N-th byte (the\n"
    "                          frame stays sound), counted as for --noisy-byte\n"
    "  --watch-pin PB          count the output changes of a pin, e.g. B5\n"
    "  --exit-after-toggles N  end once the watched pin changed N times\n"
    "  --stop-at-application   freeze the chip when it first runs below the boot address\n"
    "  --wdton                 the watchdog always on (the WDTON fuse): a reset 16 ms\n"
    "                          after the last WDR\n"
    "  --flash-out FILE        the whole flash, written at the end\n"
    "  --stats FILE            key=value counters, written at the end (and at SIGUSR2)\n"
    "  --trace FILE            every byte on the line: cycle, h (host) or c (chip), hex;\n"
    "                          every page erase and write: cycle, E or W, its address\n"
    "  --events FILE           a line as each comes: the chip's seconds and \"reset\" or\n"
    "                          \"application\" (first entered), for waiting on them\n"
    "\n"
    "SIGUSR1 resets the chip (external reset); SIGUSR2 writes the --stats file now, as\n"
    "the run stands; SIGTERM and SIGINT end the run.\n";

namespace {

// `max` is inclusive, and `name` serves only the error message. Base 0 lets the prefix choose the
// radix: "0x7E00" gives 32256, "100" gives 100, and "010" is octal and gives 8.
std::uint64_t parse_number(const std::string& name, const std::string& text, std::uint64_t max) {
  // strtoull itself would skip leading blanks and accept a sign, turning "-1" into the largest
  // 64-bit value, which passes when `max` is UINT64_MAX.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
    throw UsageError(name + ": not a number: " + text);
  }
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // Text left over after the digits is refused, as in "16M" or "08" (8 is no octal digit). The
  // range check must come before the callers' casts to narrower types, which would silently drop
  // high bits.
  if (errno != 0 || *end != '\0' || value > max) {
    throw UsageError(name + ": bad number: " + text);
  }
  return value;
}

Pin parse_pin(const std::string& text) {
  // The length is tested first, so both characters exist when they are read. "b5" and "PB5" are
  // refused.
  if (text.size() != 2 || !std::isupper(static_cast<unsigned char>(text[0])) || text[1] < '0' ||
      text[1] > '7') {
    throw UsageError("--watch-pin: expected a port letter and a bit, like B5: " + text);
  }
  return Pin{text[0], text[1] - '0'};
}

using Setter = std::function<void(Options&, const std::string&)>;

// Built on the first call and shared afterwards. A repeated option overwrites its earlier value,
// except --flash-hex, which appends, so its files are loaded in the order given.
const std::map<std::string, Setter>& valued_options() {
  static const std::map<std::string, Setter> options = {
      {"--mcu", [](Options& o, const std::string& v) { o.mcu = v; }},
      {"--frequency",
       [](Options& o, const std::string& v) {
         o.frequency = static_cast<std::uint32_t>(parse_number("--frequency", v, 50'000'000));
       }},
      {"--boot", [](Options& o, const std::string& v) { o.boot = v; }},
      {"--boot-address",
       [](Options& o, const std::string& v) {
         o.boot_address = static_cast<std::uint32_t>(parse_number("--boot-address", v, 0x3FFFF));
       }},
      {"--flash-hex", [](Options& o, const std::string& v) { o.flash_hex.push_back(v); }},
      {"--reset-flags",
       [](Options& o, const std::string& v) {
         o.reset_flags = static_cast<std::uint8_t>(parse_number("--reset-flags", v, 0xFF));
       }},
      {"--reset-at-erase",
       [](Options& o, const std::string& v) {
         o.reset_at_erase = parse_number("--reset-at-erase", v, UINT64_MAX);
       }},
      {"--page-erase-us",
       [](Options& o, const std::string& v) {
         // The session converts this to clock cycles: 4500 µs at 16 MHz becomes 72000.
         o.page_erase_us =
             static_cast<std::uint32_t>(parse_number("--page-erase-us", v, 1'000'000));
       }},
      {"--page-write-us",
       [](Options& o, const std::string& v) {
         o.page_write_us =
             static_cast<std::uint32_t>(parse_number("--page-write-us", v, 1'000'000));
       }},
      {"--nrww-start",
       [](Options& o, const std::string& v) {
         // 0 acts like leaving the option out, since the session passes 0 for an absent value and
         // SpmTiming then never halts the CPU.
         o.nrww_start = static_cast<std::uint32_t>(parse_number("--nrww-start", v, 0x40000));
       }},
      {"--host-baud",
       [](Options& o, const std::string& v) {
         o.host_baud = static_cast<std::uint32_t>(parse_number("--host-baud", v, 10'000'000));
       }},
      {"--flip-bit",
       [](Options& o, const std::string& v) {
         o.flipped_byte = parse_number("--flip-bit", v, UINT64_MAX);
       }},
      {"--noisy-byte",
       [](Options& o, const std::string& v) {
         o.noisy_byte = parse_number("--noisy-byte", v, UINT64_MAX);
       }},
      {"--watch-pin", [](Options& o, const std::string& v) { o.watch_pin = parse_pin(v); }},
      {"--exit-after-toggles",
       [](Options& o, const std::string& v) {
         o.exit_after_toggles =
             static_cast<std::uint32_t>(parse_number("--exit-after-toggles", v, 1'000'000));
       }},
      {"--flash-out", [](Options& o, const std::string& v) { o.flash_out = v; }},
      {"--stats", [](Options& o, const std::string& v) { o.stats = v; }},
      {"--trace", [](Options& o, const std::string& v) { o.trace = v; }},
      {"--events", [](Options& o, const std::string& v) { o.events = v; }},
  };
  return options;
}

// Each switch maps to the bool member it sets, so a new one needs only its field, a row here and
// its help text.
const std::map<std::string, bool Options::*>& flags() {
  static const std::map<std::string, bool Options::*> flags = {
      {"--help", &Options::help},
      {"--hold-until-input", &Options::hold_until_input},
      {"--stop-at-application", &Options::stop_at_application},
      {"--wdton", &Options::wdton},
  };
  return flags;
}

}  // namespace

Options parse_command_line(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Only the first '=' splits, so "--stats=a=b" names the file "a=b". The value is copied out
    // before the name is cut short.
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    // A switch written with a value, like "--wdton=1", is not matched here and ends as an unknown
    // argument below.
    if (const auto flag = flags().find(name); flag != flags().end() && !value) {
      options.*(flag->second) = true;
      continue;
    }
    const auto setter = valued_options().find(name);
    if (setter == valued_options().end()) throw UsageError("unknown argument: " + args[i]);
    // The next argument is taken whatever it looks like: "--stats --wdton" names a file "--wdton".
    // An empty value after '=' counts as given and takes nothing from the next argument.
    if (!value) {
      if (i + 1 == args.size()) throw UsageError(name + " needs a value");
      value = args[++i];
    }
    setter->second(options, *value);
  }
  // Comes before the required options are checked, so --help works alone; a bad argument beside it
  // has already thrown in the loop.
  if (options.help) return options;
  if (options.mcu.empty()) throw UsageError("--mcu is required");
  if (options.boot.empty()) throw UsageError("--boot is required");
  // A count of 0 means no limit and so needs no pin.
  if (options.exit_after_toggles && !options.watch_pin) {
    throw UsageError("--exit-after-toggles needs --watch-pin");
  }
  return options;
}

}  // namespace simchip
