// The simchip command line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace simchip {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Pin {
  char port = 'B';
  int bit = 5;
};

struct Options {
  bool help = false;
  std::string mcu;
  std::uint32_t frequency = 16'000'000;
  std::string boot;  // ELF or Intel HEX, loaded at its own addresses
  std::optional<std::uint32_t>
      boot_address;                    // the reset vector; else the boot file's lowest address
  std::vector<std::string> flash_hex;  // more flash content (an application)
  std::uint8_t reset_flags = 0x01;     // MCUSR at power-on: PORF
  bool hold_until_input = false;       // held in reset until the host's first byte
  std::uint64_t reset_at_erase = 0;    // external reset as the N-th page erase starts (0: never)
  std::uint32_t page_erase_us = 4500;  // datasheet maximum for both chips
  std::uint32_t page_write_us = 4500;
  std::optional<std::uint32_t> nrww_start;  // the CPU halts while SPM works at or above it
  std::uint64_t noisy_byte = 0;             // noise breaks the stop bit of the host's N-th byte
  std::uint64_t flipped_byte = 0;           // noise flips bit 0 of the host's N-th byte
  std::uint32_t host_baud = 0;  // the host's line rate; 0: the rate it set on its terminal
  std::optional<Pin> watch_pin;
  std::uint32_t exit_after_toggles = 0;
  bool stop_at_application = false;  // freeze the chip when the application starts
  bool wdton = false;                // the watchdog always on, as with the WDTON fuse
  std::string flash_out;
  std::string stats;
  std::string trace;
  std::string events;  // the chip's resets and its first application start, as they come
};

// Parses the arguments after the program name ("--name value" or "--name=value").
// Throws UsageError naming the argument at fault.
Options parse_command_line(const std::vector<std::string>& args);

extern const char* const kHelp;

}  // namespace simchip
