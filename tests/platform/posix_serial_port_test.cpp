/*
 * Runs PosixSerialPort against a pseudo-terminal: the port opens the slave device while the test
 * plays the far end on the master. The tests cover the line settings, the bytes in both
 * directions, the pacing of output, the texts of failed opens and lost devices, and stop requests.
 * A pseudo-terminal has no line speed of its own, so the timing seen here comes from the port and
 * is measured with the clock the port uses. Where both ends must act at once, a helper thread
 * takes one side and is joined before its results are read.
 */
#include "flasher/platform/posix_serial_port.h"

#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "flasher/platform/line_pacer.h"
#include "flasher/platform/posix_clock.h"
#include "flasher/platform/posix_stop.h"
#include "pty_pair.h"

namespace flasher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::PtyPair;

// Generous bound for anything that should happen at once.
constexpr Micros kPatience = seconds(5);

// The time 8N1 bytes take on the line.
Micros line_time(std::size_t bytes, std::uint32_t baud) {
  // Ten bits a byte (start, eight data, stop), rounded up to whole microseconds so that the bound
  // is never short: one byte at 300 Baud gives 33,334, not 33,333.
  return Micros(static_cast<std::int64_t>((bytes * 10 * 1'000'000 + baud - 1) / baud));
}

// An ioctl on the master reports the settings of the slave, so this sees what the port has set.
// termios2 carries the speeds as plain numbers.
termios2 line_settings(int master) {
  termios2 settings{};
  EXPECT_EQ(::ioctl(master, TCGETS2, &settings), 0);
  return settings;
}

// COM n on `device`, found on the machine or named by FLASHER_COM<n>.
ComEntry com(int number, const std::string& device, bool from_variable = true) {
  return {number, device, from_variable ? "" : "UART", from_variable};
}

// Gives the outcome of an open as text to compare. An opened port is a temporary that is closed at
// once, so "opened" leaves the device free for the next open.
std::string open_error(const ComEntry& port, Clock& clock, StopToken& stop) {
  try {
    PosixSerialPort::open(port, clock, stop);
  } catch (const PortError& error) {
    return error.what();
  }
  return "opened";
}

class PosixSerialPortTest : public ::testing::Test {
 protected:
  std::unique_ptr<PosixSerialPort> open_port(std::uint32_t baud = 115200) {
    auto port = PosixSerialPort::open(com(1, pty_.slave_path()), clock_, stop_);
    port->configure(baud);
    return port;
  }

  void SetUp() override { connect_waits(stop_); }

  StopToken stop_;
  PtyPair pty_;
  // Declared after stop_, which its initializer needs: members are built in the order of their
  // declaration.
  PosixClock clock_{stop_};
};

TEST_F(PosixSerialPortTest, ConfigureSetsRaw8N1AtTheExactRate) {
  auto port = open_port();
  // 14400, 28800, 23040 and 2 have no B constant of their own in termios, so they need the numeric
  // speed fields.
  for (std::uint32_t baud : {14400u, 28800u, 23040u, 57600u, 115200u, 300u, 2u}) {
    SCOPED_TRACE(baud);
    port->configure(baud);
    const termios2 line = line_settings(pty_.master());
    EXPECT_EQ(line.c_ospeed, baud);
    EXPECT_EQ(line.c_ispeed, baud);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // Each of these would swallow or change received bytes, such as 0x11 and 0x13 (XON and XOFF)
    // or a carriage return.
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INLCR | IGNCR), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // With both at 0 a read returns at once with what is there, so the driver adds no wait of its
    // own to a deadline.
    EXPECT_EQ(line.c_cc[VMIN], 0);
    EXPECT_EQ(line.c_cc[VTIME], 0);
  }
}

TEST_F(PosixSerialPortTest, EveryByteValueCrossesUnchangedBothWays) {
  auto port = open_port();
  std::vector<std::uint8_t> all(512);
  std::iota(all.begin(), all.end(), 0);  // wraps: every value twice

  port->write(all);
  port->drain_output();
  EXPECT_EQ(pty_.receive(all.size()), all);

  pty_.send(all);
  std::vector<std::uint8_t> received;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto byte = port->read_byte(clock_.now() + kPatience);
    // The first missing byte ends the loop; otherwise a dead line would cost kPatience for each of
    // the 512 bytes.
    if (!byte) break;
    received.push_back(*byte);
  }
  EXPECT_EQ(received, all);
}

TEST_F(PosixSerialPortTest, ReadByteWaitsForAByteThatComesLater) {
  auto port = open_port();
  std::thread far_end([&] {
    std::this_thread::sleep_for(milliseconds(50));
    pty_.send("K");
  });
  const auto byte = port->read_byte(clock_.now() + kPatience);
  far_end.join();
  EXPECT_EQ(byte, std::optional<std::uint8_t>('K'));
}

TEST_F(PosixSerialPortTest, ReadByteWithoutInputReturnsNothingNoEarlierThanTheDeadline) {
  auto port = open_port();
  for (Micros wait : {Micros(0), Micros(milliseconds(30)), Micros(milliseconds(120))}) {
    SCOPED_TRACE(wait.count());
    const Micros deadline = clock_.now() + wait;
    EXPECT_EQ(port->read_byte(deadline), std::nullopt);
    EXPECT_GE(clock_.now(), deadline);
  }
  // The earliest time there is asks for one look without a wait. Subtracting a positive time from
  // it would overflow, so the deadline has to be compared before a remaining time is computed.
  EXPECT_EQ(port->read_byte(Micros::min()), std::nullopt);
}

TEST_F(PosixSerialPortTest, ASingleLookTakesAByteThatHasArrived) {
  auto port = open_port();
  pty_.send("L");
  // Without this the single look could come before the byte has crossed.
  ASSERT_TRUE(pty_.wait_slave_input(1));
  EXPECT_EQ(port->read_byte(Micros::min()), std::optional<std::uint8_t>('L'));
}

TEST_F(PosixSerialPortTest, DiscardInputDropsEverythingReceivedSoFar) {
  struct Case {
    const char* name;
    bool read_one_first;  // then the rest waits in the port's own buffer
  };
  for (const Case& c : {Case{"waiting in the driver", false}, Case{"partly taken", true}}) {
    SCOPED_TRACE(c.name);
    // Local to the loop body, so the port is closed before the next case opens the same device,
    // which would otherwise be in use.
    auto port = open_port();
    pty_.send("abc");
    // All three must have crossed: one that came after the discard would be read in place of 'Z'.
    ASSERT_TRUE(pty_.wait_slave_input(3));
    if (c.read_one_first) {
      ASSERT_EQ(port->read_byte(clock_.now() + kPatience), 'a');
    }
    port->discard_input();
    pty_.send("Z");
    EXPECT_EQ(port->read_byte(clock_.now() + kPatience), std::optional<std::uint8_t>('Z'));
  }
}

// The far end may see bytes no sooner than the line carries them, give or take the
// pacer's bound, and drain_output returns once they are all out; at 1 MBaud too, where a
// byte lasts 10 µs.
TEST_F(PosixSerialPortTest, OutputIsPacedToTheLine) {
  struct Case {
    std::uint32_t baud;
    std::size_t bytes;
  };
  for (const Case& c : {Case{9600, 2000}, Case{1'000'000, 50'000}}) {
    SCOPED_TRACE(std::to_string(c.baud) + " Baud");
    LinePacer pacer;
    pacer.set_baud(c.baud);
    const std::size_t bound = pacer.ahead_bytes() + 8;  // plus rounding slack
    auto port = open_port(c.baud);
    std::vector<std::uint8_t> data(c.bytes);
    std::iota(data.begin(), data.end(), 7);

    const Micros start = clock_.now();
    Micros drained{};
    // Sends on its own thread so that the loop below can note when bytes arrive while the port is
    // still writing. The join makes drained readable.
    std::thread sender([&] {
      port->write(data);
      port->drain_output();
      drained = clock_.now();
    });
    std::vector<std::uint8_t> received;
    std::size_t worst_excess = 0;
    // The time limit turns lost bytes into a failed comparison instead of an endless loop.
    while (received.size() < data.size() && clock_.now() < start + seconds(20)) {
      // Asking for one byte returns with the first chunk, so the count is compared with the time
      // soon after each arrival.
      const std::vector<std::uint8_t> chunk = pty_.receive(1, milliseconds(100));
      received.insert(received.end(), chunk.begin(), chunk.end());
      // Elapsed microseconds times baud over 10 bits times a million: after one second at 9600
      // Baud the line has carried 960 bytes. The clock is read after the bytes were received, so a
      // delay in this thread can only make the excess look smaller.
      const double carried = static_cast<double>((clock_.now() - start).count()) * c.baud / 10e6;
      if (received.size() > carried) {
        worst_excess = std::max(worst_excess, received.size() - static_cast<std::size_t>(carried));
      }
    }
    sender.join();
    EXPECT_EQ(received, data);
    EXPECT_LE(worst_excess, bound);
    EXPECT_GE(drained - start, line_time(data.size(), c.baud));
  }
}

TEST_F(PosixSerialPortTest, DrainOutputReturnsNoEarlierThanTheLineTime) {
  struct Case {
    std::size_t bytes;
    std::uint32_t baud;
  };
  for (const Case& c : {Case{1, 300}, Case{40, 4800}, Case{300, 38400}, Case{100, 115200}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes at " + std::to_string(c.baud));
    auto port = open_port(c.baud);
    const std::vector<std::uint8_t> data(c.bytes, 0x55);
    const Micros start = clock_.now();
    port->write(data);
    port->drain_output();
    // The driver takes the bytes far sooner than a real line would, so a drain that waited for the
    // driver alone would return too early: 300 bytes at 38400 Baud need 78,125 µs.
    EXPECT_GE(clock_.now() - start, line_time(c.bytes, c.baud));
    EXPECT_EQ(pty_.receive(c.bytes).size(), c.bytes);
  }
}

// A far end that stops reading fills the driver; output waits for it and goes on intact.
TEST_F(PosixSerialPortTest, OutputWaitsWhileTheDriverIsFull) {
  // At this rate a byte lasts 2.5 µs, so 120,000 bytes fall due during the 300 ms in which nobody
  // reads: the full driver holds the output up, not the pacing.
  auto port = open_port(4'000'000);
  std::vector<std::uint8_t> data(300'000);
  std::iota(data.begin(), data.end(), 1);
  std::thread sender([&] {
    port->write(data);
    port->drain_output();
  });
  std::this_thread::sleep_for(milliseconds(300));  // the far end is busy for a while
  const std::vector<std::uint8_t> received = pty_.receive(data.size(), seconds(20));
  sender.join();
  EXPECT_EQ(received, data);
}

TEST_F(PosixSerialPortTest, APortInUseIsRefusedUntilItIsClosed) {
  auto first = PosixSerialPort::open(com(2, pty_.slave_path()), clock_, stop_);
  // Both opens come from this one process, so a lock that keeps out other processes only, such as
  // an fcntl record lock, would not pass.
  EXPECT_EQ(open_error(com(2, pty_.slave_path()), clock_, stop_),
            "Cannot open COM2 (" + pty_.slave_path() + "): port is in use by another program");
  first.reset();
  EXPECT_EQ(open_error(com(2, pty_.slave_path()), clock_, stop_), "opened");
}

TEST_F(PosixSerialPortTest, OpenFailuresNameThePortTheDeviceAndTheReason) {
  // An array, not a pointer to a literal, because mkstemp writes the final name over the X's.
  char file_name[] = "/tmp/flasher-port-test-XXXXXX";
  const int file = ::mkstemp(file_name);
  ASSERT_GE(file, 0);
  struct Case {
    std::string device;
    std::string reason;
  };
  for (const Case& c : {Case{"/dev/flasher-no-such-device", "No such file or directory"},
                        Case{"/dev/null", "not a serial port"},
                        Case{file_name, "not a serial port"}, Case{"/tmp", "Is a directory"}}) {
    SCOPED_TRACE(c.device);
    const Micros start = clock_.now();
    const std::string message = open_error(com(3, c.device), clock_, stop_);
    EXPECT_LT(clock_.now() - start, seconds(1));
    // rfind from position 0 can match at the start alone, so this checks the prefix. The reason is
    // merely searched for, as a hint may follow it.
    EXPECT_EQ(message.rfind("Cannot open COM3 (" + c.device + "): ", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
  ::close(file);
  ::unlink(file_name);
}

TEST_F(PosixSerialPortTest, AMissingDeviceHintsAtTheVariableUnlessItNamedTheDevice) {
  // A port of the machine's own that went away: the variable can name the adapter. A
  // device the user named with the variable: telling them to set it helps nobody.
  struct Case {
    bool from_variable;
    const char* hint;
  };
  for (const Case& c : {Case{false,
                             "(plug the adapter in, or set FLASHER_COM4 to your adapter, "
                             "e.g. /dev/ttyUSB0)"},
                        Case{true,
                             "(plug the adapter in; flasher -L lists the ports that are "
                             "there)"}}) {
    const std::string message =
        open_error(com(4, "/dev/flasher-no-such-device", c.from_variable), clock_, stop_);
    EXPECT_NE(message.find(c.hint), std::string::npos) << message;
    // The expected hint being there does not rule out the other one, so its absence is checked
    // too.
    if (c.from_variable) {
      EXPECT_EQ(message.find("set FLASHER"), std::string::npos) << message;
    }
  }
}

// The device and group are passed in as text, so no such device or missing permission is needed to
// run this. A group of root gets no advice to join it, and an empty group name is left out of the
// text.
TEST(PosixSerialPortPermissions, TheHintNamesTheDeviceAndItsGroup) {
  struct Case {
    const char* group;
    const char* hint;
  };
  const Case cases[] = {
      {"dialout",
       "/dev/ttyUSB0 belongs to group dialout: add your user to it with sudo usermod -aG dialout "
       "$USER, then log in again"},
      {"uucp",
       "/dev/ttyUSB0 belongs to group uucp: add your user to it with sudo usermod -aG uucp $USER, "
       "then log in again"},
      {"root", "/dev/ttyUSB0 belongs to group root: only the administrator may open it"},
      {"", "your user may not open /dev/ttyUSB0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permission_hint("/dev/ttyUSB0", c.group), c.hint);
  }
}

TEST_F(PosixSerialPortTest, AVanishedDeviceIsReportedAsLost) {
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas below capture nothing and get the port and clock of
    // their case as arguments.
    void (*use)(SerialPort&, Clock&);
  };
  const Case cases[] = {
      {"waiting for input",
       [](SerialPort& port, Clock& clock) { port.read_byte(clock.now() + kPatience); }},
      {"sending", [](SerialPort& port, Clock&) {
         const std::uint8_t byte = 0x42;
         port.write(std::span(&byte, 1));
         port.drain_output();
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own pair, since a closed master cannot be opened again and pty_ would be
    // lost to the second case.
    PtyPair pty;
    auto port = PosixSerialPort::open(com(1, pty.slave_path()), clock_, stop_);
    port->configure(115200);
    // Closing the master hangs up the slave, as pulling out an adapter would. It comes after open
    // and configure, which need a living device.
    pty.close_master();
    try {
      c.use(*port, clock_);
      ADD_FAILURE() << "no error";
    } catch (const PortError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Lost COM1 (" + pty.slave_path() + "): ", 0), 0u)
          << error.what();
    }
  }
}

// A stop request ends the wait it meets, and the port takes it: the next wait runs
// normally.
TEST_F(PosixSerialPortTest, AStopRequestEndsAWaitOnce) {
  for (bool during_the_wait : {false, true}) {
    SCOPED_TRACE(during_the_wait ? "during the wait" : "before the wait");
    auto port = open_port();
    if (!during_the_wait) stop_.request();
    // Started in both cases, so that the join below needs no condition.
    std::thread stopper([&] {
      if (!during_the_wait) return;
      std::this_thread::sleep_for(milliseconds(50));
      stop_.request();
    });
    // The deadline lies far beyond the 50 ms of the stopper, so a request that is missed shows up
    // as a missing exception.
    EXPECT_THROW(port->read_byte(clock_.now() + seconds(30)), StopRequest);
    stopper.join();
    EXPECT_FALSE(stop_.pending());
    EXPECT_EQ(port->read_byte(clock_.now() + milliseconds(20)), std::nullopt);
  }
}

TEST_F(PosixSerialPortTest, AStopRequestEndsAWaitForTheLine) {
  auto port = open_port(2400);
  const std::vector<std::uint8_t> data(3000, 0xAA);  // twelve seconds on the line
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop_.request();
  });
  const Micros start = clock_.now();
  // The request may meet the write or the drain, depending on how much the port lets out ahead of
  // the line, so both stand in the checked block.
  EXPECT_THROW(
      {
        port->write(data);
        port->drain_output();
      },
      StopRequest);
  stopper.join();
  // 3000 bytes at 2400 Baud last 12.5 s; returning within 2 s shows that the wait was cut short
  // and not finished.
  EXPECT_LT(clock_.now() - start, seconds(2));
}

}  // namespace
}  // namespace flasher
