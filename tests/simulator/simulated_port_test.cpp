/*
 * Drives a SimulatedPort on a VirtualClock, so line times, page writes and timeouts are checked to
 * the microsecond without real waiting. Bytes given to write reach the simulated bootloader, and
 * read_byte hands back its answers once their arrival time has come. The clock moves only when a
 * port call waits or a test moves it. Deadlines are points on that clock, not durations, so
 * Micros::min() has always passed and means a look without waiting. The log keeps the direction
 * and arrival time of each byte, and most timing checks read it or the clock.
 */
#include "simulator/simulated_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flasher/serial_link.h"
#include "simulator/virtual_clock.h"
#include "simulator/wire.h"

namespace simulator {
namespace {

using flasher::Micros;
using Bytes = std::vector<std::uint8_t>;

const Bytes kInit = {'K', 'w', 'i', 'z'};
const Bytes kSync = {ESCAPE, CMD_SYNC};

Micros us(std::int64_t n) {
  return Micros(n);
}

// The moments at which the bytes of one direction arrived.
std::vector<Micros> times_of(const std::vector<LineByte>& log, Direction direction) {
  std::vector<Micros> times;
  for (const LineByte& entry : log) {
    if (entry.direction == direction) times.push_back(entry.time);
  }
  return times;
}

SimulatedPortOptions paced_at(std::uint32_t baud) {
  SimulatedPortOptions options;
  options.pace_baud = baud;
  return options;
}

TEST(SimulatedPortUnpaced, AnswersAtOnceAndLogsBothDirections) {
  VirtualClock clock;
  flasher::StopToken stop;
  // Starting away from zero shows that the logged times come from the clock and are not just left
  // at their default.
  clock.advance(us(500));
  SimulatedPort port(clock, stop);
  port.write(kInit);
  EXPECT_EQ(port.read_byte(Micros::min()), ANS_CONNECT);
  EXPECT_EQ(port.read_byte(Micros::min()), std::nullopt);  // a single look
  port.write(Bytes{ESCAPE, CMD_VERSION});
  Bytes answer;
  while (std::optional<std::uint8_t> byte = port.read_byte(Micros::min())) answer.push_back(*byte);
  // The length 3 counts the two version bytes and the closing ANS_SUCCESS.
  EXPECT_EQ(answer, (Bytes{ANS_ANSWER, 3, 0x01, 0x02, ANS_SUCCESS}));
  EXPECT_EQ(clock.now(), us(500));

  EXPECT_EQ(bytes_of(port.log(), Direction::ToTarget),
            (Bytes{'K', 'w', 'i', 'z', ESCAPE, CMD_VERSION}));
  Bytes from = {ANS_CONNECT};
  from.insert(from.end(), answer.begin(), answer.end());
  EXPECT_EQ(bytes_of(port.log(), Direction::FromTarget), from);
  for (const LineByte& entry : port.log()) EXPECT_EQ(entry.time, us(500));
}

TEST(SimulatedPortUnpaced, WaitsUntilTheDeadlineWhenNothingComes) {
  VirtualClock clock;
  flasher::StopToken stop;
  SimulatedPort port(clock, stop);
  EXPECT_EQ(port.read_byte(us(10'000)), std::nullopt);
  EXPECT_EQ(clock.now(), us(10'000));
}

TEST(SimulatedPortPaced, BytesTakeTheirLineTimeEachWay) {
  struct Case {
    std::uint32_t pace_baud;
    bool pace_configured;
    std::uint32_t configured;
    std::int64_t byte_us;  // ten bit times
  };
  // A byte takes ten bit times: 10 / 10,000 s is 1000 us, 10 / 2,500 s is 4000 us and 10 / 100,000
  // s is 100 us. In the first row the configured rate is reported back but has no effect on the
  // pace.
  const Case cases[] = {
      {10'000, false, 115'200, 1000},  // a fixed rate, whatever the flasher sets
      {0, true, 2'500, 4000},
      {0, true, 100'000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    VirtualClock clock;
    flasher::StopToken stop;
    SimulatedPortOptions options = paced_at(c.pace_baud);
    options.pace_configured = c.pace_configured;
    SimulatedPort port(clock, stop, options);
    port.configure(c.configured);
    EXPECT_EQ(port.configured_baud(), c.configured);
    const std::int64_t b = c.byte_us;
    const Micros t0 = us(1000);
    clock.sleep_until(t0);

    port.write(kInit);
    // Four bytes are few enough to be queued ahead, so write returns without waiting for them to
    // cross the line.
    EXPECT_EQ(clock.now(), t0);
    EXPECT_EQ(port.read_byte(Micros::min()), std::nullopt);  // still on its way
    EXPECT_EQ(port.read_byte(us(1'000'000)), ANS_CONNECT);
    // Four byte times for the init string and one for the answer, which can start only when the
    // last of them has arrived.
    EXPECT_EQ(clock.now(), t0 + us(5 * b));

    const Micros t1 = clock.now();
    port.write(Bytes{ESCAPE, CMD_VERSION});
    std::vector<Micros> read_at;
    while (port.read_byte(t1 + us(100 * b))) read_at.push_back(clock.now());

    std::vector<Micros> sent = {t0 + us(b),     t0 + us(2 * b), t0 + us(3 * b),
                                t0 + us(4 * b), t1 + us(b),     t1 + us(2 * b)};
    EXPECT_EQ(times_of(port.log(), Direction::ToTarget), sent);
    // The version answer starts when the two command bytes are in, at t1 + 2b, and its five bytes
    // end one byte time apart. In the first row t1 is 6000, so they arrive at 9000, 10,000 and so
    // on up to 13,000.
    std::vector<Micros> answered = {t0 + us(5 * b)};
    for (int k = 1; k <= 5; ++k) answered.push_back(t1 + us((2 + k) * b));
    EXPECT_EQ(times_of(port.log(), Direction::FromTarget), answered);
    // The connect answer is left out because it was read before read_at began. The other reads
    // return at the very moment their byte arrives.
    EXPECT_EQ(read_at, std::vector<Micros>(answered.begin() + 1, answered.end()));
  }
}

TEST(SimulatedPortPaced, WriteBlocksWhenTheBoundIsAhead) {
  VirtualClock clock;
  flasher::StopToken stop;
  SimulatedPort port(clock, stop,
                     paced_at(10'000));  // one byte a millisecond: 6 bytes ahead at most
  port.write(Bytes(6, 0x00));
  EXPECT_EQ(clock.now(), us(0));
  // 100 bytes take 100 ms in all, and write may return once no more than 6 of them are
  // outstanding: 100 - 6 = 94 ms.
  port.write(Bytes(94, 0x00));
  // Each further byte waits until the line has room for it.
  EXPECT_EQ(clock.now(), us(94'000));
  // The log already holds all 100 bytes although the clock stands at 94 ms: arrivals are entered
  // when they are scheduled and may lie in the future.
  const std::vector<Micros> arrivals = times_of(port.log(), Direction::ToTarget);
  ASSERT_EQ(arrivals.size(), 100u);
  for (std::size_t k = 0; k < arrivals.size(); ++k) EXPECT_EQ(arrivals[k], us(1000 * (k + 1)));
  // Waits out the 6 bytes still on the line.
  port.drain_output();
  EXPECT_EQ(clock.now(), us(100'000));
}

TEST(SimulatedPortPaced, ReadWaitsNoLongerThanItMust) {
  VirtualClock clock;
  flasher::StopToken stop;
  SimulatedPort port(clock, stop, paced_at(10'000));
  port.write(kInit);  // ANS_CONNECT arrives at 5 ms
  // A read that times out leaves the clock at its deadline and does not lose the byte on its way,
  // which the next read gets at 5 ms, well before its own deadline.
  EXPECT_EQ(port.read_byte(us(3000)), std::nullopt);
  EXPECT_EQ(clock.now(), us(3000));
  EXPECT_EQ(port.read_byte(us(60'000)), ANS_CONNECT);
  EXPECT_EQ(clock.now(), us(5000));
}

TEST(SimulatedPortPaced, BlockAnswerWaitsForThePageWrite) {
  VirtualClock clock;
  flasher::StopToken stop;
  SimulatedPortOptions options = paced_at(10'000);
  // With a two-byte buffer, the two data bytes below already fill a block and start the page
  // write.
  options.target.buffer_size = 2;
  options.target.page_write_time = us(7000);
  SimulatedPort port(clock, stop, options);
  port.write(kInit);
  ASSERT_EQ(port.read_byte(us(60'000)), ANS_CONNECT);
  port.write(Bytes{ESCAPE, CMD_PROGRAM, 0x01, 0x02});
  const Micros last_data = times_of(port.log(), Direction::ToTarget).back();
  EXPECT_EQ(port.read_byte(us(60'000)), ANS_CONTINUE);
  // The four bytes arrive at 6, 7, 8 and 9 ms. The page write lasts until 16 ms and the answer
  // then needs its own byte time, so it is there at 17 ms.
  EXPECT_EQ(clock.now(), last_data + us(7000) + us(1000));
}

TEST(SimulatedPortPaced, OneWireEchoArrivesWithTheByte) {
  VirtualClock clock;
  flasher::StopToken stop;
  SimulatedPortOptions options = paced_at(10'000);
  options.target.one_wire = true;
  SimulatedPort port(clock, stop, options);
  port.write(kInit);
  // The echoes come at 1, 2, 3 and 4 ms, each together with the arrival of its byte at the target,
  // and so add no line time of their own.
  for (std::uint8_t c : kInit) EXPECT_EQ(port.read_byte(us(60'000)), c);
  EXPECT_EQ(clock.now(), us(4000));
  EXPECT_EQ(port.read_byte(us(60'000)), ANS_CONNECT);
  EXPECT_EQ(clock.now(), us(5000));
}

TEST(SimulatedPortPaced, EchoDelayHoldsBackEverythingTheHostHearsInOrder) {
  VirtualClock clock;
  flasher::StopToken stop;
  SimulatedPortOptions options = paced_at(10'000);
  options.target.one_wire = true;
  options.echo_delay = us(16'000);
  SimulatedPort port(clock, stop, options);
  port.write(kInit);
  // The first byte crosses the line in 1 ms and its echo is held for 16 ms more, so it can be
  // heard at 17 ms at the earliest.
  EXPECT_EQ(port.read_byte(us(16'500)), std::nullopt);  // the first echo is not there yet
  for (std::uint8_t c : kInit) EXPECT_EQ(port.read_byte(us(60'000)), c);
  EXPECT_EQ(clock.now(), us(4000 + 16'000));
  // The answer is held back by the same 16 ms as the echoes. Without that it would be due at 5 ms
  // and overtake them.
  EXPECT_EQ(port.read_byte(us(60'000)), ANS_CONNECT);
  EXPECT_EQ(clock.now(), us(5000 + 16'000));
}

TEST(SimulatedPort, DiscardInputDropsOnlyWhatHasArrived) {
  VirtualClock clock;
  flasher::StopToken stop;
  SimulatedPort port(clock, stop, paced_at(10'000));
  port.write(kInit);
  // The connect answer is due at 5 ms, so at 4 ms there is nothing yet to discard.
  clock.sleep_until(us(4000));
  port.discard_input();  // ANS_CONNECT is still on the line
  EXPECT_EQ(port.read_byte(us(60'000)), ANS_CONNECT);
  port.write(kSync);
  // The sync takes 2 ms and its answer 1 ms, so after 10 ms the answer has arrived and is
  // discarded. The read below then runs into its deadline.
  clock.advance(us(10'000));
  port.discard_input();
  EXPECT_EQ(port.read_byte(clock.now() + us(60'000)), std::nullopt);
}

TEST(SimulatedPort, LineFaultsChangeWhatEachEndGets) {
  VirtualClock clock;
  flasher::StopToken stop;
  SimulatedPortOptions options;
  // The first init string loses its K and does not connect, so the second one is needed. Its
  // ANS_CONNECT is the first byte from the target and therefore the one at position 0 that gets
  // corrupted.
  options.faults = {{Direction::ToTarget, FaultKind::Drop, 0},
                    {Direction::FromTarget, FaultKind::Corrupt, 0, 0x01}};
  SimulatedPort port(clock, stop, options);
  port.write(kInit);
  EXPECT_FALSE(port.bootloader().connected());
  port.write(kInit);
  EXPECT_EQ(port.read_byte(Micros::min()), ANS_CONNECT ^ 0x01);
  // The log shows what arrived after the faults, so the dropped K is missing from it.
  EXPECT_EQ(bytes_of(port.log(), Direction::ToTarget), (Bytes{'w', 'i', 'z', 'K', 'w', 'i', 'z'}));
}

// The flasher's own link code against the simulated bootloader: both ends must count
// the same bytes for the CRC check.
TEST(SimulatedPort, FlasherLinkAndBootloaderAgreeOnTheCrc) {
  struct Case {
    const char* name;
    SimulatedPortOptions options;
    int check;  // SerialLink::check_crc's result
  };
  SimulatedPortOptions lossy;
  // Position 5 is the 0xFF sent after the init string. Losing it leaves the connection and the
  // sync intact, but the two ends have then counted different bytes.
  lossy.faults = {{Direction::ToTarget, FaultKind::Drop, 5}};
  SimulatedPortOptions no_crc;
  no_crc.target.crc_check = false;
  const Case cases[] = {{"clean", {}, 0}, {"a byte lost", lossy, 1}, {"no CRC check", no_crc, 2}};
  for (const Case& c : cases) {
    VirtualClock clock;
    flasher::StopToken stop;
    SimulatedPortOptions options = c.options;
    options.pace_configured = true;
    // The lambda holds references to the clock, the stop token and the options, so these must be
    // declared before the link and outlive it.
    flasher::SerialLink link(
        clock, stop, [&](int) { return std::make_unique<SimulatedPort>(clock, stop, options); });
    link.uart_init();
    for (std::uint8_t byte : Bytes{'x', 'K', 'w', 'i', 'z', 0xFF}) link.send_byte(byte);
    link.send_command(CMD_SYNC);
    EXPECT_EQ(link.receive_byte(flasher::kAnswerTicks), ANS_CONNECT) << c.name;
    EXPECT_EQ(link.receive_byte(flasher::kAnswerTicks), ANS_SUCCESS) << c.name;
    EXPECT_EQ(link.check_crc(), c.check) << c.name;
    if (c.check == 1) {
      EXPECT_EQ(link.check_crc(), 0) << c.name;  // both ends start again
    }
  }
}

TEST(SimulatedPort, BuiltinTargetIsADefaultBootloader) {
  VirtualClock clock;
  flasher::StopToken stop;
  std::unique_ptr<flasher::SerialPort> port = make_builtin_port(clock, stop);
  port->configure(115'200);
  port->write(kInit);
  // The answer is there without any wait although a baud rate was set: the built-in port does not
  // pace its bytes.
  EXPECT_EQ(port->read_byte(Micros::min()), ANS_CONNECT);
  port->write(Bytes{ESCAPE, CMD_FLASHSIZE});
  Bytes answer;
  while (std::optional<std::uint8_t> byte = port->read_byte(Micros::min())) answer.push_back(*byte);
  // Length 4 stands for three bytes of flash size, highest first, and the closing ANS_SUCCESS.
  // 0x020000 is 131,072 bytes.
  EXPECT_EQ(answer, (Bytes{ANS_ANSWER, 4, 0x02, 0x00, 0x00, ANS_SUCCESS}));
}

}  // namespace
}  // namespace simulator
