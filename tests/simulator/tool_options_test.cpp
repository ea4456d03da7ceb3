/*
 * Checks how parse_command_line turns a list of argument strings into a CommandLine, which holds
 * the server options and a help flag. One test sets many options at once, one reads single line
 * faults, and one expects a UsageError for each malformed list. Calls share no state, so every
 * case starts from the defaults.
 */
#include "simulator/tool_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace simulator {
namespace {

TEST(ToolOptions, ParsesSettingsInBothForms) {
  // Values may follow as the next argument or after an equals sign, and numbers may be decimal or
  // hexadecimal with 0x. Flags such as --no-crc take no value.
  const CommandLine line = parse_command_line({"--init",
                                               "\\101\\134z",
                                               "--answer-delay",
                                               "0x06:250000",
                                               "--version=1.2",
                                               "--signature",
                                               "0x1E9502",
                                               "--buffer",
                                               "0",
                                               "--flash-size=0x3F000",
                                               "--no-crc",
                                               "--one-wire",
                                               "--echo-delay=16",
                                               "--baud",
                                               "57600",
                                               "--page-write-us",
                                               "4500",
                                               "--fail-block",
                                               "3",
                                               "--final-answer",
                                               "0xAB",
                                               "--refuse-query",
                                               "2",
                                               "--exit-after-runs",
                                               "2",
                                               "--link",
                                               "/tmp/x"});
  const ServerOptions& o = line.options;
  EXPECT_FALSE(line.help);
  // The escapes are octal: 101 is 65, the letter A, and 134 is 92, a backslash. The z stands for
  // itself.
  EXPECT_EQ(o.target.init_string, "A\\z");  // the flasher's -I syntax
  EXPECT_EQ(o.target.answer_delay.at(0x06), flasher::Micros(250000));
  // The part before the dot goes into the high byte and the part after it into the low byte.
  EXPECT_EQ(o.target.version, 0x0102);
  EXPECT_EQ(o.target.signature, 0x1E9502u);
  EXPECT_EQ(o.target.buffer_size, 0u);
  EXPECT_EQ(o.target.flash_size, 0x3F000u);
  EXPECT_FALSE(o.target.crc_check);
  // Not set by any argument above: turning off the CRC check must leave verify at its default.
  EXPECT_TRUE(o.target.verify);
  EXPECT_TRUE(o.target.one_wire);
  // This option is given in milliseconds, so 16 becomes 16,000 us, while --answer-delay and
  // --page-write-us are already in microseconds.
  EXPECT_EQ(o.echo_delay, flasher::Micros(16'000));
  EXPECT_EQ(o.baud, 57600u);
  EXPECT_EQ(o.target.page_write_time, flasher::Micros(4500));
  EXPECT_EQ(o.target.faults.fail_block, 3u);
  // Naming one faulty block must not set the other kind of block fault as well.
  EXPECT_FALSE(o.target.faults.silent_block.has_value());
  EXPECT_EQ(o.target.faults.final_answer, 0xAB);
  EXPECT_EQ(o.target.faults.refuse_query, 0x02);
  EXPECT_EQ(o.exit_after_runs, 2u);
  EXPECT_EQ(o.link, "/tmp/x");
}

TEST(ToolOptions, ParsesLineFaults) {
  struct Case {
    std::string arg;
    std::string value;
    LineFault fault;
  };
  // The form is direction:position, with a third part for the value where the kind uses one.
  // Corrupt may leave it out and then flips the lowest bit, 0x01. Drop and duplicate have no
  // value, so the field stays 0. Decimal 165 is 0xA5.
  const Case cases[] = {
      {"--drop", "to:7", {Direction::ToTarget, FaultKind::Drop, 7, 0}},
      {"--corrupt", "from:0", {Direction::FromTarget, FaultKind::Corrupt, 0, 0x01}},
      {"--corrupt", "to:12:0x80", {Direction::ToTarget, FaultKind::Corrupt, 12, 0x80}},
      {"--duplicate", "from:0x10", {Direction::FromTarget, FaultKind::Duplicate, 16, 0}},
      {"--insert", "to:3:165", {Direction::ToTarget, FaultKind::Insert, 3, 0xA5}},
  };
  for (const Case& c : cases) {
    const std::vector<LineFault> faults = parse_command_line({c.arg, c.value}).options.faults;
    // Stops before faults[0] is read when the argument gave no fault.
    ASSERT_EQ(faults.size(), 1u) << c.arg << " " << c.value;
    EXPECT_EQ(faults[0].direction, c.fault.direction) << c.value;
    EXPECT_EQ(faults[0].kind, c.fault.kind) << c.value;
    EXPECT_EQ(faults[0].position, c.fault.position) << c.value;
    EXPECT_EQ(faults[0].value, c.fault.value) << c.value;
  }
}

TEST(ToolOptions, RefusesBadArguments) {
  // Besides unknown names and stray words, the rows cover a missing value, trailing characters, a
  // negative number and a value given to a flag. Others go just past a limit: 256 and 0x100 do not
  // fit a byte, 0x1000000 needs more than 24 bits, and the 256 in 1.256 is too large for its half
  // of the version. Insert without a value is refused, as unlike corrupt it has no default.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"stray"},
      {"--baud"},
      {"--baud", "12x"},
      {"--baud", "-5"},
      {"--pace=1"},
      {"--final-answer", "256"},
      {"--drop", "up:3"},
      {"--drop", "to:3:1"},
      {"--insert", "to:3"},
      {"--corrupt", "to"},
      {"--answer-delay", "6"},
      {"--answer-delay", "0x100:5"},
      {"--signature", "0x1000000"},
      {"--version", "1.256"},
  };
  for (const std::vector<std::string>& args : cases) {
    EXPECT_THROW(parse_command_line(args), UsageError) << args[0];
  }
}

}  // namespace
}  // namespace simulator
