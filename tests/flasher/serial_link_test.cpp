#include "flasher/serial_link.h"

#include <gtest/gtest.h>

#include "script_port.h"

namespace flasher {
namespace {

using testing::ScriptLink;

Micros tick_time(std::uint64_t tick) {
  return start_of_tick(tick);
}

TEST(LinkCrc, CatalogueCheckValue) {
  std::uint16_t crc = 0;
  for (char c : std::string("123456789")) crc = crc16_update(crc, static_cast<std::uint8_t>(c));
  EXPECT_EQ(crc, 0xBB3D);
}

TEST(SerialLink, CheckCrcSendsCrcLowFirstAndRestartsAtZero) {
  ScriptLink s;
  for (char c : std::string("123456789")) s.link.send_byte(static_cast<std::uint8_t>(c));
  std::uint16_t expected = s.link.link_crc();
  expected = crc16_update(crc16_update(expected, ESCAPE), CMD_CHECKCRC);
  s.port->answer_at(tick_time(1), 0x00);  // not ANS_BADCOMMAND: go on
  s.port->answer_at(tick_time(2), ANS_SUCCESS);
  EXPECT_EQ(s.link.check_crc(), 0);
  const std::vector<std::uint8_t>& w = s.port->written();
  ASSERT_EQ(w.size(), 9u + 4u);
  EXPECT_EQ(w[9], ESCAPE);
  EXPECT_EQ(w[10], CMD_CHECKCRC);
  EXPECT_EQ(w[11], expected & 0xFF);
  EXPECT_EQ(w[12], expected >> 8);
  EXPECT_EQ(s.link.link_crc(), 0);
}

TEST(SerialLink, CheckCrcOutcomes) {
  {  // no CRC check: no CRC bytes follow
    ScriptLink s;
    s.port->answer_at(tick_time(1), ANS_BADCOMMAND);
    EXPECT_EQ(s.link.check_crc(), 2);
    EXPECT_EQ(s.port->written().size(), 2u);
  }
  {  // silence: waits 5 ticks, sends the CRC, waits 5 more
    ScriptLink s;
    EXPECT_EQ(s.link.check_crc(), 1);
    EXPECT_EQ(s.port->written().size(), 4u);
    EXPECT_EQ(ticks(s.clock), 10u);
    EXPECT_EQ(s.link.link_crc(), 0);
  }
  {  // a refusal
    ScriptLink s;
    s.port->answer_at(tick_time(1), 0x55);
    s.port->answer_at(tick_time(2), ANS_FAIL);
    EXPECT_EQ(s.link.check_crc(), 1);
  }
}

TEST(SerialLink, CheckCrcCountsOnlyAFreshAnswer) {
  // An ANS_BADCOMMAND left over from an earlier exchange does not make the check look
  // absent, and an old ANS_SUCCESS does not confirm it.
  ScriptLink s;
  s.port->answer_now({ANS_BADCOMMAND, ANS_SUCCESS});
  s.port->answer_at(tick_time(7), ANS_SUCCESS);
  EXPECT_EQ(s.link.check_crc(), 0);
  EXPECT_EQ(s.port->written().size(), 4u);
  ScriptLink silent;
  silent.port->answer_now({ANS_SUCCESS, ANS_SUCCESS});
  EXPECT_EQ(silent.link.check_crc(), 1);
}

TEST(SerialLink, ReceiveTimeoutZeroIsOneLook) {
  ScriptLink s;
  EXPECT_EQ(s.link.receive_byte(0), -1);
  EXPECT_EQ(s.clock.now(), Micros(0));
  s.port->answer_now({0x42});
  EXPECT_EQ(s.link.receive_byte(0), 0x42);
}

TEST(SerialLink, ReceiveTimeoutEndsAtTickBoundary) {
  ScriptLink s;
  s.clock.advance(tick_time(3) + Micros(1000));  // just after tick 3 began
  EXPECT_EQ(s.link.receive_byte(5), -1);
  EXPECT_EQ(s.clock.now(), tick_time(8));
  s.port->answer_at(tick_time(13) + Micros(1), 0x99);
  EXPECT_EQ(s.link.receive_byte(5), -1);  // just after the fifth tick began: too late
  EXPECT_EQ(s.link.receive_byte(5), 0x99);
  EXPECT_EQ(s.clock.now(), tick_time(13) + Micros(1));
}

TEST(SerialLink, OneWireEchoesAreDroppedAndRestartTheWait) {
  ScriptLink s;
  s.link.set_one_wire();
  s.link.send_byte(1);
  s.link.send_byte(2);  // counter 3: two echoes to come
  ASSERT_EQ(s.link.one_wire_echo(), 3);
  // Each echo restarts the 5-tick wait, so an answer 9 ticks in still counts.
  s.port->answer_at(tick_time(4), 1);
  s.port->answer_at(tick_time(8), 2);
  s.port->answer_at(tick_time(12), 0x77);
  EXPECT_EQ(s.link.receive_byte(5), 0x77);
  EXPECT_EQ(s.link.one_wire_echo(), 1);
}

TEST(SerialLink, SendByteOnOneWireDropsAtMostOneWaitingEcho) {
  ScriptLink s;
  s.link.set_one_wire();
  s.link.send_byte(1);  // counter 2
  s.port->answer_now({1, 0x42});
  s.link.send_byte(2);  // drops the echo of 1, leaves 0x42 waiting; counter stays 2
  EXPECT_EQ(s.link.one_wire_echo(), 2);
  EXPECT_EQ(s.port->read_byte(Micros::min()), std::optional<std::uint8_t>(0x42));
  s.link.send_command(CMD_SYNC);  // outstanding echoes are no longer counted
  EXPECT_EQ(s.link.one_wire_echo(), 3);
}

TEST(SerialLink, DropOnOneWireTakesTheOwedEchoesFirst) {
  {  // two echoes owed, 4 ticks apart: both are waited for, then the rest is dropped
    ScriptLink s;
    s.link.set_one_wire();
    s.link.send_byte(1);
    s.link.send_byte(2);
    s.port->answer_at(tick_time(4), 1);
    s.port->answer_at(tick_time(8), 2);
    s.port->answer_at(tick_time(8), 0x55);  // unasked
    s.link.drop_unasked();
    EXPECT_EQ(s.link.one_wire_echo(), 1);
    EXPECT_EQ(s.clock.now(), tick_time(8));
    EXPECT_EQ(s.link.receive_byte(0), -1);
  }
  {  // an echo that never comes is given up after the answer wait
    ScriptLink s;
    s.link.set_one_wire();
    s.link.send_byte(1);
    s.link.drop_unasked();
    EXPECT_EQ(s.link.one_wire_echo(), 1);
    EXPECT_EQ(s.clock.now(), tick_time(5));
  }
  {  // two-wire: nothing is waited for
    ScriptLink s;
    s.link.send_byte(1);
    s.port->answer_at(tick_time(4), 0x55);
    s.link.drop_unasked();
    EXPECT_EQ(s.clock.now(), Micros(87));
    EXPECT_EQ(s.link.receive_byte(5), 0x55);
  }
}

TEST(SerialLink, DataEscaping) {
  ScriptLink s;
  for (std::uint8_t b : {0x13, 0xA5, 0x11, 0x80, 0x93, 0x25, 0xFF}) s.link.send_data_byte(b);
  EXPECT_EQ(s.port->written(),
            (std::vector<std::uint8_t>{0xA5, 0x93, 0xA5, 0x25, 0x11, 0x80, 0x93, 0x25, 0xFF}));
}

TEST(SerialLink, DivisorAndLineRate) {
  struct Case {
    std::uint32_t baud, divisor, line;
  };
  for (const Case& c : {Case{9600, 12, 9600}, Case{14400, 8, 14400}, Case{56000, 2, 57600},
                        Case{300, 384, 300}, Case{2, 57600, 2}, Case{115200, 1, 115200}}) {
    ScriptLink s;
    EXPECT_EQ(SerialLink::divisor_for(c.baud), c.divisor);
    s.link.baud_rate = c.baud;
    s.link.uart_init();
    EXPECT_EQ(s.port->baud(), c.line);
  }
}

}  // namespace
}  // namespace flasher
