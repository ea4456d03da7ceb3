// The wire as the protocol description writes it down: every code and time limit the
// flasher uses, as literal values, so that a changed constant fails here even when the
// simulated bootloader would still agree with it.
#include "flasher/protocol.h"

#include <gtest/gtest.h>

#include "flasher/connection.h"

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
    EXPECT_EQ(needs_escape(static_cast<std::uint8_t>(byte)), byte == 0x13 || byte == 0xA5)
        << byte;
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

}  // namespace
}  // namespace flasher
