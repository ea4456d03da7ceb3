// The wire as the protocol description writes it down: every code and time limit the
// flasher uses, as literal values, so that a changed constant fails here even when the
// simulated bootloader would still agree with it.
#include "flasher/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flasher/connection.h"
#include "hex_file.h"
#include "rig.h"

namespace flasher {
namespace {

TEST(Wire, ByteValues) {
  struct Code {
    const char* name;
    std::uint8_t value;
    std::uint8_t literal;
  };
  const Code codes[] = {
      {"ESCAPE", ESCAPE, 0xA5},
      {"XOFF", XOFF, 0x13},
      {"CMD_VERSION", CMD_VERSION, 0x00},
      {"CMD_BUFFSIZE", CMD_BUFFSIZE, 0x01},
      {"CMD_SIGNATURE", CMD_SIGNATURE, 0x02},
      {"CMD_FLASHSIZE", CMD_FLASHSIZE, 0x03},
      {"CMD_PROGRAM", CMD_PROGRAM, 0x04},
      {"CMD_START", CMD_START, 0x05},
      {"CMD_CHECKCRC", CMD_CHECKCRC, 0x06},
      {"CMD_VERIFY", CMD_VERIFY, 0x07},
      {"CMD_END", CMD_END, 0x80},
      {"CMD_SYNC", CMD_SYNC, 0xA5},
      {"ANS_CONNECT", ANS_CONNECT, 0xA6},
      {"ANS_BADCOMMAND", ANS_BADCOMMAND, 0xA7},
      {"ANS_ANSWER", ANS_ANSWER, 0xA8},
      {"ANS_CONTINUE", ANS_CONTINUE, 0xA9},
      {"ANS_SUCCESS", ANS_SUCCESS, 0xAA},
      {"ANS_FAIL", ANS_FAIL, 0xAB},
      {"escaped XOFF", escaped_form(XOFF), 0x93},
      {"escaped ESCAPE", escaped_form(ESCAPE), 0x25},
  };
  for (const Code& code : codes) EXPECT_EQ(code.value, code.literal) << code.name;
}

TEST(Wire, OnlyXoffAndEscapeAreEscaped) {
  for (int byte = 0; byte < 256; ++byte) {
    EXPECT_EQ(needs_escape(static_cast<std::uint8_t>(byte)), byte == 0x13 || byte == 0xA5) << byte;
  }
}

TEST(Wire, TimeLimitsAndPorts) {
  EXPECT_EQ(kLook, 0);
  EXPECT_EQ(kAnswerTicks, 5);
  EXPECT_EQ(kBlockTicks, 72);
  EXPECT_EQ(kComTable[0], 0x3F8);
  EXPECT_EQ(kComTable[1], 0x2F8);
  EXPECT_EQ(kComTable[2], 0x3E8);
  EXPECT_EQ(kComTable[3], 0x2E8);
}

// The time limits and the stale-answer rules, against the simulated bootloader.

using testing::hex_records;
using testing::pattern;
using testing::Rig;
using testing::TempHexFile;

// The shortest and longest that a wait of n ticks can last (it starts anywhere within
// a tick): an answer just inside the shortest is always taken, one just outside the
// longest never.
Micros inside(int ticks) {
  return start_of_tick(static_cast<std::uint64_t>(ticks - 1)) - Micros(1);
}
Micros outside(int ticks) {
  return start_of_tick(static_cast<std::uint64_t>(ticks)) + Micros(1);
}

struct LimitCase {
  const char* name;
  std::uint8_t command;  // answered late; 0xFF: the blocks are (page write time)
  Micros delay;
  std::vector<std::string> args;
  simulator::Options target;
  int exit_code;
  const char* shows;  // in the output
};

TEST(Wire, AnswersAreTakenWithinTheirTimeLimitsAndNotAfter) {
  const TempHexFile blocks(hex_records(0, pattern(0x200)));  // two full blocks and an end
  const TempHexFile partial(hex_records(0, pattern(0x80)));  // only the end is answered
  const std::string p2 = "-P" + blocks.path();
  const std::string p1 = "-P" + partial.path();
  const std::string v1 = "-V" + partial.path();
  simulator::Options standard;
  simulator::Options no_verify;
  no_verify.verify = false;
  const LimitCase cases[] = {
      {"CRC check, 5 ticks", CMD_CHECKCRC, inside(5), {}, standard, 0, "CRC: o.k.\n"},
      {"CRC check, late", CMD_CHECKCRC, outside(5), {}, standard, 1, "CRC-Error\n"},
      {"verify refused, 5 ticks",
       CMD_VERIFY,
       inside(5),
       {v1},
       no_verify,
       0,
       "Verify not available\n"},
      {"verify refused, late", CMD_VERIFY, outside(5), {v1}, no_verify, 1, "Verify-Error\n"},
      {"version, 5 ticks", CMD_VERSION, inside(5), {}, standard, 0, "Bootloader V1.2\n"},
      {"version, late", CMD_VERSION, outside(5), {}, standard, 0, "Bootloader VFFFFFFFF.FF\n"},
      {"blocks, 72 ticks", 0xFF, inside(72), {p2}, standard, 0, " successful\n"},
      {"blocks, late",
       0xFF,
       outside(72),
       {p2},
       standard,
       1,
       "\b\b\b\b\b00100 failed!\nProgram-Error\n"},
      {"end of the stream, 72 ticks", 0xFF, inside(72), {p1}, standard, 0, " successful\n"},
      {"end of the stream, late",
       0xFF,
       outside(72),
       {p1},
       standard,
       1,
       "\b\b\b\b\b0007F failed!\nProgram-Error\n"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.options.target = c.target;
    if (c.command == 0xFF) {
      rig.options.target.page_write_time = c.delay;
    } else {
      rig.options.target.answer_delay[c.command] = c.delay;
    }
    EXPECT_EQ(rig.run(c.args), c.exit_code) << rig.output();
    EXPECT_NE(rig.output().find(c.shows), std::string::npos) << rig.output();
  }
}

TEST(Wire, ATimedWaitStartsWhenWhatWasSentHasLeftTheLine) {
  // At 110 Baud a byte takes 91 ms. The CRC check's two bytes are handed over together;
  // the answer comes 128 ms after the bootloader has heard the second, and takes 91 ms
  // to cross: 219 ms after the line is free, inside the shortest 5-tick wait, but 401 ms
  // after the bytes were handed over, beyond the longest.
  Rig rig;
  rig.options.pace_configured = true;
  rig.options.target.answer_delay[CMD_CHECKCRC] = inside(5) - Micros(92'000);
  EXPECT_EQ(rig.run({"-B110"}), 0) << rig.output();
  EXPECT_NE(rig.output().find("CRC: o.k.\n"), std::string::npos);
  EXPECT_EQ(rig.target().stats().crc_failed, 0u);
}

TEST(Wire, AByteCorruptedDuringTheDeviceInformationIsACrcError) {
  // The version query becomes a signature query on its way: the answers still make
  // sense, but the two ends have not counted the same bytes.
  Rig clean;
  ASSERT_EQ(clean.run({}), 0);
  const std::vector<std::uint8_t> sent = clean.sent();
  const std::vector<std::uint8_t> query = {ESCAPE, CMD_VERSION};
  const auto at = std::search(sent.begin(), sent.end(), query.begin(), query.end());
  ASSERT_NE(at, sent.end());
  Rig rig;
  rig.options.faults.push_back({simulator::Direction::ToTarget, simulator::FaultKind::Corrupt,
                                static_cast<std::uint64_t>(at - sent.begin() + 1),
                                CMD_VERSION ^ CMD_SIGNATURE});
  EXPECT_EQ(rig.run({}), 1);
  EXPECT_NE(rig.output().find("Bootloader V5A4D.32\n"), std::string::npos) << rig.output();
  EXPECT_EQ(rig.output().substr(rig.output().size() - 10), "CRC-Error\n");
}

TEST(Wire, AStaleRefusalDoesNotCancelTheVerify) {
  // A bootloader without CRC check; after the device information an ANS_BADCOMMAND
  // comes that nobody asked for. The verify pass asks afresh and runs.
  const TempHexFile file(hex_records(0, pattern(0x100)));
  simulator::Options target;
  target.crc_check = false;
  Rig probe;  // how many bytes the bootloader sends up to the device information
  probe.options.target = target;
  ASSERT_EQ(probe.run({}), 0);
  // The last one answers the leave sequence's CMD_SYNC; the one before it ends the
  // flash size.
  const std::uint64_t answers =
      simulator::bytes_of(probe.port->log(), simulator::Direction::FromTarget).size();
  Rig rig;
  rig.options.target = target;
  rig.options.faults.push_back({simulator::Direction::FromTarget, simulator::FaultKind::Append,
                                answers - 2, ANS_BADCOMMAND});
  EXPECT_EQ(rig.run({"-V" + file.path()}), 1) << rig.output();  // the flash is erased
  EXPECT_EQ(rig.output().find("Verify not available"), std::string::npos) << rig.output();
  EXPECT_NE(rig.output().find("Verify " + file.path() + ": "), std::string::npos);
}

TEST(Wire, AStreamCutShortByALineFaultIsNotASuccess) {
  // No CRC check to catch it: an escape in the last, partial block is corrupted into
  // the end of the stream. The bootloader answers that early end, and the rest of the
  // stream with refusals; only a fresh answer to the real end may count.
  std::vector<std::uint8_t> data = pattern(0x180);
  std::replace(data.begin(), data.end(), std::uint8_t{0xA5}, std::uint8_t{0x00});
  data[0x140] = ESCAPE;  // travels as ESCAPE 0x25
  const TempHexFile file(hex_records(0, data));
  Rig probe;
  probe.options.target.crc_check = false;
  ASSERT_EQ(probe.run({"-P" + file.path()}), 0);
  const std::vector<std::uint8_t> sent = probe.sent();
  const std::vector<std::uint8_t> escaped = {ESCAPE, 0x25};
  const auto at = std::search(sent.begin(), sent.end(), escaped.begin(), escaped.end());
  ASSERT_NE(at, sent.end());
  Rig rig;
  rig.options.target.crc_check = false;
  rig.options.faults.push_back({simulator::Direction::ToTarget, simulator::FaultKind::Corrupt,
                                static_cast<std::uint64_t>(at - sent.begin() + 1), 0x25 ^ CMD_END});
  EXPECT_EQ(rig.run({"-P" + file.path()}), 1) << rig.output();
  EXPECT_NE(rig.output().find(" failed!\nProgram-Error\n"), std::string::npos) << rig.output();
  EXPECT_NE(rig.target().flash(), probe.target().flash());
}

// One-wire lines where the host hears every byte late, as through a USB adapter (1 to
// 16 ms): when a stream ends, the echoes still on their way are taken before the end's
// answer is awaited, so no late echo is ever taken for that answer. The images end in a
// run of ANS_SUCCESS bytes, whose echoes would pass for one, and not at a block's end,
// where the acknowledgement would take the echoes anyway.
TEST(Wire, OneWireLinesWithLateEchoes) {
  std::vector<std::uint8_t> image = pattern(0x3E0);
  std::fill(image.end() - 0x100, image.end(), ANS_SUCCESS);
  std::vector<std::uint8_t> other = image;
  other[0x200] ^= 0x01;
  const TempHexFile file(hex_records(0x10, image));
  const TempHexFile other_file(hex_records(0x10, other));
  enum class Outcome { Flashed, Refused, Mismatch };
  struct Case {
    std::uint32_t baud;
    int delay_ms;
    Outcome outcome;
  };
  std::vector<Case> cases;
  for (std::uint32_t baud : {9600u, 115200u}) {
    for (int delay_ms : {0, 1, 4, 16}) {
      for (Outcome outcome : {Outcome::Flashed, Outcome::Refused, Outcome::Mismatch})
        cases.push_back({baud, delay_ms, outcome});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.baud) + " Baud, " + std::to_string(c.delay_ms) + " ms, case " +
                 std::to_string(static_cast<int>(c.outcome)));
    Rig rig;
    rig.options.target.one_wire = true;
    rig.options.pace_configured = true;
    rig.options.echo_delay = std::chrono::milliseconds(c.delay_ms);
    // Refused: the bootloader answers the end of every stream with ANS_FAIL.
    if (c.outcome == Outcome::Refused) rig.options.target.faults.final_answer = ANS_FAIL;
    const std::string verified = c.outcome == Outcome::Mismatch ? other_file.path() : file.path();
    const int code = rig.run({"-B" + std::to_string(c.baud), "-P" + file.path(), "-V" + verified});
    const std::string& out = rig.output();
    EXPECT_NE(out.find("Baud:  \bConnected (One wire)\n"), std::string::npos) << out;
    switch (c.outcome) {
      case Outcome::Flashed:
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find("003EF successful\nVerify"), std::string::npos) << out;
        EXPECT_NE(out.find("003EF successful\nCRC: o.k.\n"), std::string::npos) << out;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), rig.target().flash().begin() + 0x10));
        break;
      case Outcome::Refused:
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("003EF failed!\nProgram-Error\n"), std::string::npos) << out;
        break;
      case Outcome::Mismatch:
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("003EF failed!\nVerify-Error\n"), std::string::npos) << out;
        break;
    }
  }
}

}  // namespace
}  // namespace flasher
