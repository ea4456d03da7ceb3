// Program and verify passes, in-process, against the simulated bootloader.
#include "flasher/transfer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "hex_file.h"
#include "rig.h"

namespace flasher {
namespace {

using testing::hex_records;
using testing::pattern;
using testing::Rig;
using testing::TempHexFile;

// "\b\b\b\b\b" and the value, for each progress value.
std::string progress(std::initializer_list<std::uint32_t> values) {
  std::string text;
  // Five backspaces, at most eight hex digits (%05X sets a minimum width, not a maximum) and the
  // terminating zero make 14 characters, so a 32-bit value always fits.
  char field[16];
  for (std::uint32_t v : values) {
    std::snprintf(field, sizeof field, "\b\b\b\b\b%05X", v);
    text += field;
  }
  return text;
}

// The second 00000 is the field that the backspaces in progress_text step back over; the first one
// stays, even when the data start at 0x100. The result text brings its own leading space and
// newline.
std::string pass_line(const char* pass, const std::string& file, const std::string& progress_text,
                      const char* result) {
  return std::string(pass) + " " + file + ": 00000 - 00000" + progress_text + result;
}

// Flash outside the given bytes is expected to read 0xFF. std::copy checks no bounds, so address +
// bytes.size() must not exceed size.
std::vector<std::uint8_t> flash_with(std::size_t size, std::uint32_t address,
                                     const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> flash(size, 0xFF);
  std::copy(bytes.begin(), bytes.end(), flash.begin() + address);
  return flash;
}

TEST(Transfer, ProgramAndVerifyWithBlockProgress) {
  // Data from 0x0100 to 0x1233 with a buffer of 128: progress every 0x80, then the last address.
  const std::vector<std::uint8_t> data = pattern(0x1134);
  TempHexFile file(hex_records(0x100, data) + ":00000001FF\n");
  Rig rig;
  rig.options.target.buffer_size = 128;
  ASSERT_EQ(rig.run({"-P" + file.path(), "-V" + file.path()}), 0) << rig.output();
  std::string blocks;
  // Blocks are counted from address 0, so the gap below 0x100 counts too: 0x100 + 0x1134 = 0x1234
  // bytes. That makes 36 full blocks, up to 0x1200; the remaining 0x34 bytes fill no block and
  // show only as the last address, 0x1233.
  for (std::uint32_t v = 0x80; v <= 0x1200; v += 0x80) blocks += progress({v});
  const std::string expected =
      pass_line("Program", file.path(), blocks + progress({0x1233}), " successful\n") +
      pass_line("Verify", file.path(), blocks + progress({0x1233}), " successful\n") +
      "CRC: o.k.\n";
  EXPECT_NE(rig.output().find(expected), std::string::npos) << rig.output();
  EXPECT_EQ(rig.target().flash(), flash_with(0x20000, 0x100, data));
  EXPECT_EQ(rig.target().stats().verify_mismatches, 0u);
}

// A file that cannot be opened gives an empty vector and no error, so the caller has to check the
// size. Binary mode keeps line-end bytes as they are.
std::vector<std::uint8_t> read_binary(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

TEST(Transfer, FilesMadeBySrecCat) {
  // scripts/make_hex_fixtures.sh: each file with the flash srec_cat says it must leave.
  const char* dir = std::getenv("HEX_FIXTURES");
  if (dir == nullptr) GTEST_SKIP() << "HEX_FIXTURES is not set (ctest sets it)";
  for (const char* name :
       {"gaps", "segment", "segment_f40", "carry", "linear", "crlf", "lower", "cr", "k2"}) {
    const std::string hex = std::string(dir) + "/" + name + ".hex";
    const std::vector<std::uint8_t> flash = read_binary(std::string(dir) + "/" + name + ".flash");
    // Catches an absent or cut-off .flash file before any pass runs. Being an ASSERT, it ends the
    // whole test and not just this round.
    ASSERT_EQ(flash.size(), 0x20000u) << name;
    Rig rig;
    EXPECT_EQ(rig.run({"-P" + hex, "-V" + hex}), 0) << name << "\n" << rig.output();
    EXPECT_EQ(rig.target().flash(), flash) << name;
    EXPECT_NE(rig.output().find(" successful\nVerify "), std::string::npos) << name;
  }
}

TEST(Transfer, StreamEdges) {
  struct Case {
    const char* name;
    std::string hex;
    std::uint32_t buffer;
    std::string progress_text;
  };
  // A value appears each time a block fills, then the last address follows. With buffer 1, the
  // single byte at address 0 fills a block, giving 1 and then 0. With 0x200 bytes in blocks of
  // 0x100, the data end together with a block, so 0x200 is followed by the lower 0x1FF. 0x300
  // bytes never fill a buffer of 0x10000, so only 0x2FF shows.
  const Case cases[] = {
      {"one byte", hex_records(0, {0x42}), 256, progress({0})},
      {"one byte, buffer 1", hex_records(0, {0x42}), 1, progress({1, 0})},
      {"last address ends a block", hex_records(0, pattern(0x200)), 0x100,
       progress({0x100, 0x200, 0x1FF})},
      {"buffer size 0 is 65536", hex_records(0, pattern(0x300)), 0x10000, progress({0x2FF})},
  };
  for (const Case& c : cases) {
    TempHexFile file(c.hex);
    Rig rig;
    rig.options.target.buffer_size = c.buffer;
    ASSERT_EQ(rig.run({"-P" + file.path()}), 0) << c.name << "\n" << rig.output();
    EXPECT_NE(
        rig.output().find(pass_line("Program", file.path(), c.progress_text, " successful\n")),
        std::string::npos)
        << c.name << "\n"
        << rig.output();
  }
}

TEST(Transfer, EscapedBytesCountOnceInABlock) {
  // A block of 0x13 and 0xA5 only: twice as many bytes on the line as image bytes.
  std::vector<std::uint8_t> data(64);
  // Even indexes get 0xA5 and odd ones 0x13, so all 64 image bytes need an escape and take 128
  // bytes on the line. If line bytes were counted, a 16-byte block would end after 8 image bytes
  // and the two sides would lose step.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = i % 2 ? 0x13 : 0xA5;
  TempHexFile file(hex_records(0, data));
  Rig rig;
  rig.options.target.buffer_size = 16;
  ASSERT_EQ(rig.run({"-P" + file.path(), "-V" + file.path()}), 0) << rig.output();
  EXPECT_EQ(rig.target().flash(), flash_with(0x20000, 0, data));
  const std::vector<std::uint8_t> sent = rig.sent();
  // The command, then the first two image bytes in escaped form: ESCAPE and the byte plus 0x80,
  // modulo 256. So 0xA5 goes out as 0x25 and 0x13 as 0x93.
  const std::vector<std::uint8_t> start = {ESCAPE, CMD_PROGRAM, ESCAPE, 0x25, ESCAPE, 0x93};
  EXPECT_NE(std::search(sent.begin(), sent.end(), start.begin(), start.end()), sent.end());
}

// An argument of {} is an empty optional: that fault does not happen. This is not the same as 0,
// since blocks count from 0: with blocks of 0x100, fault(1, {}, {}) strikes the second block,
// after 0x200 has been shown.
simulator::Faults fault(std::optional<std::uint32_t> fail_block,
                        std::optional<std::uint32_t> silent_block,
                        std::optional<std::uint8_t> final_answer) {
  simulator::Faults faults;
  faults.fail_block = fail_block;
  faults.silent_block = silent_block;
  faults.final_answer = final_answer;
  return faults;
}

TEST(Transfer, Failures) {
  const std::vector<std::uint8_t> data = pattern(0x400);
  TempHexFile good(hex_records(0, data));
  TempHexFile too_large(hex_records(0, data) + ":0180000011\n");
  TempHexFile bad(hex_records(0, data) + ":01000X0011\n" + hex_records(0x500, pattern(4)));
  TempHexFile empty(":00000001FF\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    simulator::Faults faults;
    // The cases are filled in by position and exit_code comes after this member, so each case has
    // to spell it out despite the default.
    bool verify = true;
    int exit_code;
    std::string tail;  // the end of the output
  };
  const std::string g = good.path();
  // ANS_FAIL and silence cut the progress off at the block concerned, while a wrong final answer
  // or a verify mismatch is known only after the whole stream, hence the progress up to 0x3FF
  // before the failure. A failed program pass ends the run: the first case asks for -V as well,
  // yet its output stops at Program-Error. A target that offers no verify is no failure and gives
  // exit code 0.
  const Case cases[] = {
      {"ANS_FAIL after a block",
       {"-P" + g, "-V" + g},
       fault(1, {}, {}),
       true,
       1,
       pass_line("Program", g, progress({0x100, 0x200}), " failed!\n") + "Program-Error\n"},
      {"silence after a block",
       {"-P" + g},
       fault({}, 2, {}),
       true,
       1,
       pass_line("Program", g, progress({0x100, 0x200, 0x300}), " failed!\n") + "Program-Error\n"},
      {"wrong final answer",
       {"-P" + g},
       fault({}, {}, ANS_CONTINUE),
       true,
       1,
       pass_line("Program", g, progress({0x100, 0x200, 0x300, 0x400, 0x3FF}), " failed!\n") +
           "Program-Error\n"},
      {"verify not offered",
       {"-V" + g},
       {},
       false,
       0,
       "Verify not available\nCRC: o.k.\nElapsed time: 0.27 seconds\n\n"},
      {"verify against an erased flash",
       {"-V" + g},
       {},
       true,
       1,
       pass_line("Verify", g, progress({0x100, 0x200, 0x300, 0x400, 0x3FF}), " failed!\n") +
           "Verify-Error\n"},
      {"missing file",
       {"-P/nonexistent/x.hex"},
       {},
       true,
       1,
       "Size available: 131072 Byte\nFile /nonexistent/x.hex open failed !\nProgram-Error\n"},
      {"no data records",
       {"-P" + g, "-V" + empty.path()},
       {},
       true,
       1,
       "successful\nFile " + empty.path() + ": no data records\nVerify-Error\n"},
      {"a directory",
       {"-P/tmp"},
       {},
       true,
       1,
       "Size available: 131072 Byte\nFile /tmp open failed !\nProgram-Error\n"},
      {"bad record before data",
       {"-P" + g, "-V" + bad.path()},
       {},
       true,
       1,
       "File " + bad.path() + ": bad record in line 65\nVerify-Error\n"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.options.target.faults = c.faults;
    rig.options.target.verify = c.verify;
    EXPECT_EQ(rig.run(c.args), c.exit_code) << c.name;
    const std::string& out = rig.output();
    // Must come before the substr below: with an output shorter than the tail the unsigned
    // subtraction would wrap, and substr would throw instead of reporting the case.
    ASSERT_GE(out.size(), c.tail.size()) << c.name;
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << c.name;
    // Holds for each outcome, so an error path that returns early without sending the leave
    // sequence fails here.
    EXPECT_TRUE(testing::ends_with(rig.sent(), testing::kLeaveSequence)) << c.name;
  }
}

// The text as a terminal ends up showing it: a backspace moves back over the last
// character of the line, which the next one replaces.
std::string as_shown(const std::string& text) {
  // shown holds the finished text and column the cursor within its last line. "00000", five
  // backspaces and "00100" move the column from 5 to 0 and then replace the digits one by one,
  // leaving "00100".
  std::string shown;
  std::size_t line_start = 0;
  std::size_t column = 0;
  for (char c : text) {
    if (c == '\n') {
      shown += '\n';
      line_start = shown.size();
      column = 0;
    } else if (c == '\b') {
      // Stops at column 0, so backspaces cannot reach into the line before.
      if (column > 0) --column;
    } else {
      if (line_start + column < shown.size()) {
        shown[line_start + column] = c;
      } else {
        shown += c;
      }
      ++column;
    }
  }
  return shown;
}

TEST(Transfer, APipeGetsEachLineOnceAsATerminalEndsUpShowingIt) {
  // The same runs on a terminal and into a pipe (an IDE, a log): the pipe gets no
  // backspace, and reads as the terminal's screen at the end, line for line; a pass
  // that a failure or a stop ends shows the progress field's last value.
  const std::vector<std::uint8_t> data = pattern(0x400);
  TempHexFile file(hex_records(0, data));
  const std::string g = file.path();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    simulator::Faults faults;
    bool verify = true;
    Micros stop = Micros::max();
    std::string pipe_tail;  // the end of what the pipe gets
  };
  // The stop case relies on the paced line: at 9600 baud and 10 bits a byte the 1024 data bytes
  // alone take about 1.07 s, so a stop at 1.5 s falls inside the pass, with 0x300 as the last
  // block shown.
  const Case cases[] = {
      {"program and verify",
       {"-P" + g, "-V" + g},
       {},
       true,
       Micros::max(),
       "Program " + g + ": 00000 - 003FF successful\nVerify " + g +
           ": 00000 - 003FF successful\nCRC: o.k.\n"},
      {"ANS_FAIL after a block",
       {"-P" + g},
       fault(1, {}, {}),
       true,
       Micros::max(),
       "Program " + g + ": 00000 - 00200 failed!\nProgram-Error\n"},
      {"verify not offered", {"-V" + g}, {}, false, Micros::max(), "\nVerify not available\n"},
      {"stopped in the program pass",
       {"-B9600", "-P" + g},
       {},
       true,
       Micros(1'500'000),
       ": 00000 - 00300\nAborted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outputs[2];
    for (bool terminal : {true, false}) {
      Rig rig;
      rig.console.terminal = terminal;
      rig.options.pace_configured = true;
      rig.options.target.faults = c.faults;
      rig.options.target.verify = c.verify;
      if (c.stop != Micros::max()) rig.stop_at(c.stop);
      rig.run(c.args);
      // The bool is the index: 0 holds the pipe's output, 1 the terminal's.
      outputs[terminal] = rig.output();
    }
    const std::string& pipe = outputs[false];
    EXPECT_EQ(pipe.find('\b'), std::string::npos) << pipe;
    // Without backspaces on the terminal side the comparison below would prove nothing about the
    // progress field.
    EXPECT_NE(outputs[true].find('\b'), std::string::npos);
    // Compares the whole output, so both runs must also take the same virtual time wherever a time
    // is printed.
    EXPECT_EQ(pipe, as_shown(outputs[true]));
    EXPECT_NE(pipe.find(c.pipe_tail), std::string::npos) << pipe;
  }
}

TEST(Transfer, ImageLargerThanTheFlashStopsBeforeTheCommand) {
  // 0x7FF0 + 0x20 = 0x8010, which is 16 bytes past the end of the 0x8000-byte flash set below.
  TempHexFile file(hex_records(0x7FF0, pattern(0x20)));
  Rig rig;
  rig.options.target.flash_size = 0x8000;
  EXPECT_EQ(rig.run({"-P" + file.path()}), 1);
  // 31 is the length of the expected text with both newlines; it has to change along with the
  // message.
  EXPECT_EQ(rig.output().substr(rig.output().size() - 31), "\nHex-file to large for target!\n");
  const std::vector<std::uint8_t> sent = rig.sent();
  // Written as i + 1 < size() because size() - 1 would wrap to a huge value if nothing had been
  // sent.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_FALSE(sent[i] == ESCAPE && sent[i + 1] == CMD_PROGRAM);
  }
}

TEST(Transfer, CorruptedStreamIsCaughtByTheFinalCrcCheck) {
  // A data byte flipped on its way: the target programs it and says so, but the
  // closing CRC check tells.
  const std::vector<std::uint8_t> data = pattern(0x400);
  TempHexFile file(hex_records(0, data));
  Rig rig;
  rig.options.faults.push_back(
      {simulator::Direction::ToTarget, simulator::FaultKind::Corrupt, 300, 0x01});
  EXPECT_EQ(rig.run({"-P" + file.path()}), 1);
  EXPECT_NE(rig.output().find(" successful\nCRC-Error\n"), std::string::npos) << rig.output();
  // Shows that the flipped byte was image data that reached the flash. Had the fault hit some
  // other byte, the CRC error alone would not prove what this test is about.
  EXPECT_NE(rig.target().flash(), flash_with(0x20000, 0, data));
}

TEST(Transfer, ThirtyTwoKilobytesAtNinetySixHundredBaudOnAPacedLine) {
  // The 72-tick waits start when the stream has left the line, so a paced verify
  // pass of 34 seconds still succeeds.
  const std::vector<std::uint8_t> data = pattern(0x8000);
  TempHexFile file(hex_records(0, data));
  Rig rig;
  rig.options.pace_configured = true;
  rig.options.target.page_write_time = Micros(20'000);
  ASSERT_EQ(rig.run({"-B9600", "-P" + file.path(), "-V" + file.path()}), 0) << rig.output();
  EXPECT_EQ(rig.target().flash(), flash_with(0x20000, 0, data));
  // At 9600 baud, 10 bits a byte: the two passes take at least 2 x 34 s.
  EXPECT_GT(rig.clock.now(), Micros(68'000'000));
}

}  // namespace
}  // namespace flasher
