// The whole run sequence, in-process, against the simulated bootloader.
#include "flasher/run.h"

#include <gtest/gtest.h>

#include "flasher/connection.h"
#include "flasher/platform/line_pacer.h"
#include "hex_file.h"
#include "rig.h"
#include "script_port.h"

namespace flasher {
namespace {

using testing::kLeaveSequence;
using testing::Rig;

// What the run prints between connecting and the CRC result for the simulated bootloader's default
// options. The signature 5A4D32 is shown in hex, the buffer and flash sizes in decimal.
const std::string kDeviceLines =
    "Bootloader V1.2\nTarget: 5A4D32 DEMO-MCU\nBuffer: 256 Byte\n"
    "Size available: 131072 Byte\n";

// Compares the output whole, elapsed time included. That can be exact because the run lives on the
// virtual clock, so a change in the number or length of waits or transfers may show up here as
// another time.
TEST(RunSequence, ConnectsReadsDeviceInformationAndEnds) {
  Rig rig;
  EXPECT_EQ(rig.run({"-B9600", "-C2"}), 0);
  EXPECT_EQ(rig.output(), "COM 2 at 9600 Baud:  \bConnected\n" + kDeviceLines +
                              "CRC: o.k.\nElapsed time: 0.27 seconds\n\n");
  EXPECT_EQ(rig.opened_ports, std::vector<int>{2});
  EXPECT_EQ(rig.port->configured_baud(), 9600u);
  // The target counts three passed checks although the output has a single CRC line, so the run
  // also checks at points where it prints nothing.
  EXPECT_EQ(rig.target().stats().crc_passed, 3u);
  EXPECT_EQ(rig.target().stats().crc_failed, 0u);
  EXPECT_TRUE(testing::ends_with(rig.sent(), kLeaveSequence));
  EXPECT_EQ(rig.target().runs_finished(), 1u);
}

TEST(RunSequence, OneWireLine) {
  Rig rig;
  rig.options.target.one_wire = true;
  rig.options.pace_configured = true;
  EXPECT_EQ(rig.run({}), 0);
  // 46 characters are the 45 of the connection line, newline included, and the B of "Bootloader":
  // nothing may be printed between the two.
  EXPECT_EQ(rig.output().substr(0, 46), "COM 1 at 115200 Baud:  \bConnected (One wire)\nB");
  EXPECT_NE(rig.output().find("CRC: o.k.\n"), std::string::npos);
  EXPECT_EQ(rig.target().stats().crc_passed, 3u);
}

TEST(RunSequence, TargetWithoutCrcCheckIsNeverAskedAgain) {
  Rig rig;
  rig.options.target.crc_check = false;
  EXPECT_EQ(rig.run({}), 0);
  EXPECT_EQ(rig.output().find("CRC"), std::string::npos);
  const std::vector<std::uint8_t> sent = rig.sent();
  int checks = 0;
  // Counts neighbouring pairs of ESCAPE and CMD_CHECKCRC in what was sent. The bound is written as
  // i + 1 < size, because size - 1 would wrap around for an empty record.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i)
    checks += sent[i] == ESCAPE && sent[i + 1] == CMD_CHECKCRC;
  // One request is needed to learn that the target has no CRC check; a second would mean that the
  // run forgot the refusal.
  EXPECT_EQ(checks, 1);
}

TEST(RunSequence, DeviceInformationFailures) {
  struct Case {
    const char* name;
    // The query that the target refuses; 0xFF stands for none, in the rows that vary the flash
    // size instead.
    std::uint8_t refuse;
    std::uint32_t flash_size;
    int exit_code;
    const char* expected;  // found in the output
  };
  // A refused query yields -2, printed as an unsigned 32-bit number: FFFFFFFE for the signature,
  // and FFFFFFFF.FE for the version, which puts its low byte after the point. For the flash size,
  // 0x40000 is the largest value accepted. A size of 0 gets past that limit and is printed, and
  // the run then ends at the memory allocation.
  const Case cases[] = {
      {"refused signature goes on as -2", CMD_SIGNATURE, 0x20000, 0, "Target: FFFFFFFE \n"},
      {"refused buffer size goes on as -2", CMD_BUFFSIZE, 0x20000, 0, "Buffer: -2 Byte\n"},
      {"refused version", CMD_VERSION, 0x20000, 0, "Bootloader VFFFFFFFF.FE\n"},
      {"refused flash size", CMD_FLASHSIZE, 0x20000, 1,
       "Buffer: 256 Byte\nError, wrong device informations\n"},
      {"flash size above 0x40000", 0xFF, 0x40001, 1,
       "Buffer: 256 Byte\nError, wrong device informations\n"},
      {"flash size 0", 0xFF, 0, 1, "Size available: 0 Byte\nMemory allocation error !\n"},
      {"flash size 0x40000", 0xFF, 0x40000, 0, "Size available: 262144 Byte\nCRC: o.k.\n"},
  };
  for (const Case& c : cases) {
    Rig rig;
    if (c.refuse != 0xFF) rig.options.target.faults.refuse_query = c.refuse;
    rig.options.target.flash_size = c.flash_size;
    EXPECT_EQ(rig.run({}), c.exit_code) << c.name;
    EXPECT_NE(rig.output().find(c.expected), std::string::npos) << c.name << ":\n" << rig.output();
    // Holds for the failing rows too: a run that gives up after connecting still has to send the
    // leave sequence, here ESCAPE with CMD_END, CMD_SYNC and CMD_START in turn.
    EXPECT_TRUE(testing::ends_with(rig.sent(), kLeaveSequence)) << c.name;
  }
}

TEST(RunSequence, SilentBootloaderAfterConnecting) {
  // Connects, then nothing: the sync, the CRC check and the version time out, and the
  // missing signature ends the run.
  testing::Bench bench;
  const int exit_code = bench.run(
      [&](int) {
        // The port shares the bench's clock, so that the waits for missing answers are counted in
        // the same virtual time that the last check reads.
        auto p = std::make_unique<testing::ScriptPort>(bench.clock);
        p->answer_at(Micros(1), ANS_CONNECT);
        return std::unique_ptr<SerialPort>(std::move(p));
      },
      {"/x/flasher"});
  EXPECT_EQ(exit_code, 1);
  // Silence yields -1 where a refusal yields -2, hence FFFFFFFF.FF for the version. The run goes
  // on without a version, but a silent signature query ends it, unlike a refused one.
  EXPECT_EQ(bench.console.output(),
            "COM 1 at 115200 Baud:  \bConnected\nBootloader VFFFFFFFF.FF\n"
            "Error, wrong device informations\n");
  // sync 5 + CRC 10 + version 5 + signature 5 ticks, then the 3 ticks of the ending
  EXPECT_EQ(ticks(bench.clock), 28u);
}

TEST(RunSequence, AbortByKeyWhileWaking) {
  Rig rig;
  // Differs from the init string that the flasher sends by default, Kwiz, so the target does not
  // answer and the run keeps waking until the key comes.
  rig.options.target.init_string = "Other";
  rig.options.pace_configured = true;
  rig.console.press_key_at(start_of_tick(40));
  EXPECT_EQ(rig.run({}), 2);
  // A backspace goes before each spinner character, not after it: the first overwrites the second
  // blank behind "Baud:", the later ones the character before. Seven characters fit before the key
  // at tick 40, the last at 5 * 7 + 2 = 37; the eighth would be due at 42.
  EXPECT_EQ(rig.output(), "COM 1 at 115200 Baud:  \b/\b-\b\\\b|\b/\b-\b\\\nAborted\n");
  // The k-th spinner character shows at the first pass from tick 5k + 2 on.
  EXPECT_EQ(rig.console.spinner_ticks(), (std::vector<std::uint32_t>{7, 12, 17, 22, 27, 32, 37}));
  EXPECT_TRUE(testing::ends_with(rig.sent(), kLeaveSequence));
  // The key that aborts is also taken from the console, so it is not left over as input for
  // whatever reads next.
  EXPECT_EQ(rig.console.keys_left(), 0u);
}

TEST(RunSequence, APipeGetsTheWaitWithoutTheSpinner) {
  // A key or the -W limit ends a wait with no answer: the line ends where the spinner
  // stood on a terminal.
  for (bool key : {true, false}) {
    SCOPED_TRACE(key ? "key" : "limit");
    Rig rig;
    rig.console.terminal = false;
    rig.options.target.init_string = "Other";
    rig.options.pace_configured = true;
    if (key) rig.console.press_key_at(start_of_tick(40));
    EXPECT_EQ(rig.run(key ? std::vector<std::string>{} : std::vector<std::string>{"-W1"}),
              key ? 2 : 1);
    EXPECT_EQ(rig.output(), key ? "COM 1 at 115200 Baud:\nAborted\n"
                                : "COM 1 at 115200 Baud:\nNo answer from the bootloader\n");
  }
}

TEST(RunSequence, WakeUpLimitForScripts) {
  struct Case {
    std::vector<std::string> args;
    const char* target_init;
    int exit_code;
    int limit_s;  // when the run gives up
  };
  const Case cases[] = {
      {{"-W2"}, "Other", 1, 2},            // 2 s without an answer
      {{"-W2"}, "Kwiz", 0, 0},             // an answer in time
      {{"-Wsoon", "-W1"}, "Other", 1, 1},  // the first number wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Rig rig;
    rig.options.target.init_string = c.target_init;
    rig.options.pace_configured = true;
    EXPECT_EQ(rig.run(c.args), c.exit_code) << rig.output();
    // A row that connects has no limit to check, and its limit_s of 0 is a filler.
    if (c.exit_code != 1) continue;
    const std::string& out = rig.output();
    EXPECT_EQ(out.substr(out.size() - 31), "\nNo answer from the bootloader\n");
    EXPECT_TRUE(testing::ends_with(rig.sent(), kLeaveSequence));
    // Given up within a pass of the limit, then the 3 ticks of the ending.
    EXPECT_GE(rig.clock.now(), std::chrono::seconds(c.limit_s));
    // The three ticks of the ending, about 55 ms each, use some 165 of the 200 ms; the rest is for
    // the pass during which the limit runs out.
    EXPECT_LE(rig.clock.now(), std::chrono::seconds(c.limit_s) + std::chrono::milliseconds(200));
  }
}

// The key is looked for before the first init byte goes out. The port has been opened by then, so
// the leave sequence is still sent, and the stream is compared whole to show that nothing precedes
// it.
TEST(RunSequence, KeyAlreadyWaitingSendsNoInitByte) {
  Rig rig;
  rig.console.press_key_at(Micros(0));
  EXPECT_EQ(rig.run({"-C3"}), 2);
  EXPECT_EQ(rig.output(), "COM 3 at 115200 Baud:  \nAborted\n");
  EXPECT_EQ(rig.sent(), kLeaveSequence);
  EXPECT_EQ(rig.opened_ports, std::vector<int>{3});
}

TEST(RunSequence, ComMapOpensNoPort) {
  Rig rig;
  EXPECT_EQ(rig.run({"-l", "-Pfile.hex"}), 0);
  EXPECT_EQ(rig.output(), "COM1 = /dev/ttyTEST (test)\n");
  EXPECT_TRUE(rig.opened_ports.empty());
}

TEST(RunSequence, HelpSendsNothing) {
  Rig rig;
  rig.console.press_key_at(Micros(0));
  EXPECT_EQ(rig.run({"-B9600", "/?", "-Pfile.hex"}), 2);
  EXPECT_EQ(rig.output(),
            "/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n/Cn\t\t Define serial "
            "port n = 1..4\n/Pname\t\t Perform Program\n/Vname\t\t Perform Verify\n/Istring\t "
            "Init string\nPress any Key ! ");
  EXPECT_EQ(rig.output(), kHelpText);
  EXPECT_TRUE(rig.opened_ports.empty());
  EXPECT_EQ(rig.console.keys_left(), 0u);
}

TEST(RunSequence, BaudAndPortSelection) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t line_rate;
    int port;
    const char* first_line;
  };
  const Case cases[] = {
      {{"-B0"}, 2, 1, "COM 1 at 2 Baud:  "},
      {{"-B1"}, 2, 1, "COM 1 at 2 Baud:  "},
      {{"-B200000"}, 115200, 1, "COM 1 at 115200 Baud:  "},
      {{"-B-9600"}, 115200, 1, "COM 1 at 115200 Baud:  "},
      {{"-B56000"}, 57600, 1, "COM 1 at 56000 Baud:  "},
      {{"-B", "-C"}, 115200, 1, "COM 1 at 115200 Baud:  "},
      {{"-C5"}, 115200, 1, "COM 1 at 115200 Baud:  "},
      {{"-C0"}, 115200, 1, "COM 1 at 115200 Baud:  "},
      {{"-C-1"}, 115200, 1, "COM 1 at 115200 Baud:  "},
      {{"-C4"}, 115200, 4, "COM 4 at 115200 Baud:  "},
      {{"-C2", "-D"}, 115200, kBuiltinTarget, "COM 2 at 115200 Baud:  "},
      // "-F" keeps a rate above 115200 as it is; below it, the divisor still rules.
      {{"-B200000", "-F"}, 200000, 1, "COM 1 at 200000 Baud:  "},
      {{"-f", "-B1000000"}, 1'000'000, 1, "COM 1 at 1000000 Baud:  "},
      {{"/F", "-B2147483647"}, 2'147'483'647, 1, "COM 1 at 2147483647 Baud:  "},
      {{"-F", "-B115201"}, 115201, 1, "COM 1 at 115201 Baud:  "},
      {{"-F", "-B56000"}, 57600, 1, "COM 1 at 56000 Baud:  "},
      {{"-F", "-B1"}, 2, 1, "COM 1 at 2 Baud:  "},
      {{"-F", "-B-9600"}, 115200, 1, "COM 1 at 115200 Baud:  "},
      {{"-F", "-B"}, 115200, 1, "COM 1 at 115200 Baud:  "},
      {{"-F-", "-B200000"}, 115200, 1, "COM 1 at 115200 Baud:  "},
      {{"-B500000", "-D", "-F"}, 500000, kBuiltinTarget, "COM 1 at 500000 Baud:  "},
  };
  for (const Case& c : cases) {
    Rig rig;
    EXPECT_EQ(rig.run(c.args), 0) << c.first_line;
    EXPECT_EQ(rig.output().substr(0, std::string(c.first_line).size()), c.first_line);
    EXPECT_EQ(rig.port->configured_baud(), c.line_rate) << c.first_line;
    EXPECT_EQ(rig.opened_ports, std::vector<int>{c.port}) << c.first_line;
  }
}

// For -P the border lies between 129 characters, accepted, and 130, refused. The refusal comes
// before the port is opened, so a bad argument does not disturb a connected target.
TEST(RunSequence, TooLongValuesAreRefusedBeforeConnecting) {
  for (const std::string& arg :
       {"-P" + std::string(130, 'f'), "-V" + std::string(130, 'f'), "-I" + std::string(82, 'k')}) {
    Rig rig;
    EXPECT_EQ(rig.run({arg}), 1);
    EXPECT_TRUE(rig.opened_ports.empty());
    EXPECT_NE(rig.output().find("longer than"), std::string::npos);
  }
  Rig rig;  // the longest allowed name is taken (and fails to open)
  EXPECT_EQ(rig.run({"-P" + std::string(129, 'f')}), 1);
  EXPECT_NE(rig.output().find("File " + std::string(129, 'f') + " open failed !\nProgram-Error\n"),
            std::string::npos);
}

TEST(RunSequence, ExpectedSignature) {
  // "/S": another chip ends the run after the device information, before anything is
  // written, naming both; a value that is no signature is refused before connecting.
  const testing::TempHexFile file(testing::hex_records(0, testing::pattern(0x100)));
  struct Case {
    std::string arg;
    int exit_code;
    std::string tail;  // the end of the output
    bool connects = true;
  };
  const Case cases[] = {
      {"-S5A4D32", 0, "CRC: o.k.\n"},
      {"-S5a4d32", 0, "CRC: o.k.\n"},
      {"-S", 0, "CRC: o.k.\n"},  // no signature: no check
      {"-S1E950F", 1,
       "Size available: 131072 Byte\nWrong target: found 5A4D32 DEMO-MCU, expected 1E950F "
       "ATmega328P\n"},
      {"-S0A4D32", 1, "Wrong target: found 5A4D32 DEMO-MCU, expected 0A4D32\n"},
      {"-SDEMO", 1, "Switch /S: not a signature (up to six hexadecimal digits, as in -S1E950F)\n",
       false},
      {"-S1E950F0", 1,
       "Switch /S: not a signature (up to six hexadecimal digits, as in -S1E950F)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Rig rig;
    EXPECT_EQ(rig.run({c.arg, "-P" + file.path()}), c.exit_code) << rig.output();
    const std::string& out = rig.output();
    EXPECT_EQ(rig.opened_ports.empty(), !c.connects);
    if (c.exit_code == 0) {
      EXPECT_NE(out.find(" successful\n" + c.tail), std::string::npos) << out;
      continue;
    }
    ASSERT_GE(out.size(), c.tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << out;
    EXPECT_EQ(rig.target().stats().blocks_written, 0u);
    EXPECT_EQ(out.find("Program "), std::string::npos);
    if (c.connects) {
      EXPECT_TRUE(testing::ends_with(rig.sent(), kLeaveSequence));
    }
  }
}

TEST(RunSequence, PortThatCannotBeOpenedEndsTheRun) {
  testing::Bench bench;
  const int exit_code = bench.run(
      [](int) -> std::unique_ptr<SerialPort> {
        // The text of a PortError is printed as it stands, so it has to be a full message; other
        // exceptions get "Error: " put before them, as the next test shows.
        throw PortError("Cannot open COM1 (/dev/ttyS0): No such file or directory");
      },
      {"/x/flasher"});
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(bench.console.output(),
            "COM 1 at 115200 Baud:  \nCannot open COM1 (/dev/ttyS0): No such file or directory\n");
}

TEST(RunSequence, AnUnexpectedErrorEndsTheRunTheOneWay) {
  // A port that fails in a way nobody planned for, once the bootloader has answered.
  class Failing : public testing::ScriptPort {
   public:
    // The run owns the port and destroys it, so the bytes sent are recorded in a vector of the
    // test, which has to outlive the run.
    Failing(simulator::VirtualClock& clock, std::vector<std::uint8_t>& sent)
        : ScriptPort(clock), sent_(sent) {}
    void write(std::span<const std::uint8_t> bytes) override {
      sent_.insert(sent_.end(), bytes.begin(), bytes.end());
      ScriptPort::write(bytes);
    }
    std::optional<std::uint8_t> read_byte(Micros deadline) override {
      // Three reads go through to the script, enough to connect; the fourth and every later one
      // throw. The leave sequence therefore has to get out over a port whose reads keep failing.
      if (++reads_ > 3) throw std::runtime_error("driver says no");
      return ScriptPort::read_byte(deadline);
    }

   private:
    std::vector<std::uint8_t>& sent_;
    int reads_ = 0;
  };
  testing::Bench bench;
  std::vector<std::uint8_t> sent;
  const int exit_code = bench.run(
      [&](int) {
        auto port = std::make_unique<Failing>(bench.clock, sent);
        port->answer_at(Micros(1), ANS_CONNECT);
        return std::unique_ptr<SerialPort>(std::move(port));
      },
      {"/x/flasher"});
  EXPECT_EQ(exit_code, 1);
  const std::string& out = bench.console.output();
  EXPECT_EQ(out.substr(out.size() - 23), "\nError: driver says no\n");
  EXPECT_TRUE(testing::ends_with(sent, kLeaveSequence));
}

TEST(InitString, Decoding) {
  struct Case {
    const char* arg;
    std::string init;
  };
  // A backslash needs three octal digits to count as a code, so \12 and \0/0x stay as written.
  // \777 is 511 and keeps its low byte, 0xFF. A decoded NUL ends the string, so xy\000zz gives xy.
  // Decoding is a single pass: the backslash made by \134 does not join the 101 behind it to form
  // another code.
  const Case cases[] = {
      {"-I", "Kwiz"},        {"-Iab", "ab"},         {"-I\\101\\102C", "ABC"},
      {"-Ia\\12", "a\\12"},  {"-I\\0/0x", "\\0/0x"}, {"-I\\777z", "\xFFz"},
      {"-Ixy\\000zz", "xy"}, {"-I\\400", ""},        {"-I\\134\\134101", "\\\\101"},
  };
  for (const Case& c : cases) {
    testing::Bench bench;
    // No port opener is given, since decoding the option has to work before a port exists.
    Platform platform = bench.platform(nullptr);
    Session session({"/x/flasher", c.arg}, platform);
    set_init_string(session);
    EXPECT_EQ(session.init_string, c.init) << c.arg;
  }
}

TEST(InitString, EmptyStringSendsOnlyTheClosingByte) {
  Rig rig;
  rig.options.pace_configured = true;
  rig.console.press_key_at(start_of_tick(1));
  EXPECT_EQ(rig.run({"-I\\000"}), 2);
  std::vector<std::uint8_t> sent = rig.sent();
  sent.resize(sent.size() - kLeaveSequence.size());
  // Without this the count below would compare 0 with 0 and pass for a run that sent nothing while
  // waking.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 0xFF), static_cast<long>(sent.size()));
}

TEST(InitString, OneCharacterStringTakesANulForAnEcho) {
  // With a one-character init string the echo marker is the terminator: a NUL heard
  // while waking marks the line as one-wire.
  testing::Bench bench;
  // The exit code is left aside: the script has nothing after ANS_CONNECT, so the run fails later,
  // as with the silent bootloader above.
  bench.run(
      [&](int) {
        auto p = std::make_unique<testing::ScriptPort>(bench.clock);
        // Scripted ahead of ANS_CONNECT, because the line has to be marked while the run is still
        // waking.
        p->answer_at(Micros(1), 0x00);
        p->answer_at(Micros(1), ANS_CONNECT);
        return std::unique_ptr<SerialPort>(std::move(p));
      },
      {"/x/flasher", "-IK"});
  EXPECT_EQ(bench.console.output().substr(0, 45),
            "COM 1 at 115200 Baud:  \bConnected (One wire)\n");
}

// Stop requests (Ctrl-C, SIGTERM), wherever they come.

// How long after a stop request the run may take to say "Aborted": 100 ms, plus the
// line time of what is queued (at most the pacer's bound and a batch, and the leave
// sequence).
Micros stop_allowance(std::uint32_t baud) {
  // 64 + 48 + 6 = 118 bytes. At 9600 Baud they take about 123 ms, which allows 223 ms in all; at
  // 300 Baud about 3.9 s, so there the line time makes up nearly the whole allowance.
  const std::uint64_t queued_bytes = 64 + 48 + kLeaveSequence.size();
  return Micros(100'000) +
         Micros(static_cast<std::int64_t>(queued_bytes * byte_time_ns(baud) / 1000));
}

TEST(StopRequest, EndsTheRunWithTheLeaveSequenceWhereverItComes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::uint32_t baud;
    Micros stop;
    std::uint32_t buffer = 256;
    bool answers = true;
    bool paced = true;
    bool at_line_start = false;  // where the output stands when the stop comes
  };
  const std::string image = testing::hex_records(0, testing::pattern(0x4000));
  const testing::TempHexFile file(image);
  const std::string p = "-P" + file.path();
  const std::string v = "-V" + file.path();
  const Case cases[] = {
      // The built-in target never waits while waking: the loop itself asks.
      {"-D, waking", {"-D"}, 115200, start_of_tick(20), 256, false, false},
      {"waking at 9600", {"-B9600"}, 9600, start_of_tick(9), 256, false},
      // Between the lines of the device information.
      {"after connecting, at 300", {"-B300"}, 300, Micros(400'000), 256, true, true, true},
      {"program pass", {"-B9600", p, v}, 9600, Micros(2'000'000)},
      // One block of 64 KiB: no answer is awaited while it streams.
      {"verify pass, no answers", {"-B9600", v}, 9600, Micros(2'500'000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.options.pace_configured = c.paced;
    if (!c.paced) {  // as the built-in target on the real clock
      rig.busy_writes = Micros(10);
      rig.port_sees_stop = false;
    }
    rig.options.target.buffer_size = c.buffer;
    if (!c.answers) rig.options.target.init_string = "Silent";
    rig.stop_at(c.stop);
    EXPECT_EQ(rig.run(c.args), 2);
    const std::string& out = rig.output();
    ASSERT_GE(out.size(), 9u);
    EXPECT_EQ(out.substr(out.size() - 9), "\nAborted\n") << out;
    // On a line of its own, without an empty line before it.
    EXPECT_EQ(out.find("\n\nAborted"), std::string::npos) << out;
    EXPECT_EQ(rig.console.written_at("\nAborted") == Micros::max(), c.at_line_start) << out;
    EXPECT_TRUE(testing::ends_with(rig.sent(), kLeaveSequence));
    const Micros said = rig.console.written_at("Aborted\n");
    EXPECT_GE(said, c.stop);
    EXPECT_LE(said - c.stop, stop_allowance(c.baud)) << "said at " << said.count();
    EXPECT_EQ(out.find("successful"), std::string::npos);
  }
}

// At the lowest rates a byte takes seconds on the line. A stop, or the end of the -W
// wait, still ends the run within about a second; the leave sequence goes out as far
// as that time allows (whole from 300 Baud up).
TEST(StopRequest, EndsWithinASecondAtAnyRate) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Micros ends_from;  // the stop, or the -W limit
    bool stop;
    bool whole_leave_sequence;
  };
  const Case cases[] = {
      {"stop while waking at 2 Baud", {"-B2"}, Micros(3'000'000), true, false},
      {"-W3 at 2 Baud", {"-B2", "-W3"}, Micros(3'000'000), false, false},
      {"stop while waking at 50 Baud", {"-B50"}, Micros(2'000'000), true, false},
      {"-W2 at 50 Baud", {"-B50", "-W2"}, Micros(2'000'000), false, false},
      {"stop while waking at 300 Baud", {"-B300"}, Micros(2'000'000), true, true},
      {"-W1 at 300 Baud", {"-B300", "-W1"}, Micros(1'000'000), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.options.pace_configured = true;
    rig.options.target.init_string = "Silent";
    if (c.stop) rig.stop_at(c.ends_from);
    EXPECT_EQ(rig.run(c.args), c.stop ? 2 : 1);
    const std::string& out = rig.output();
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2)),
              c.stop ? "\nAborted\n" : "\nNo answer from the bootloader\n");
    EXPECT_GE(rig.clock.now(), c.ends_from);
    EXPECT_LE(rig.clock.now() - c.ends_from, Micros(1'000'000));
    EXPECT_EQ(testing::ends_with(rig.sent(), kLeaveSequence), c.whole_leave_sequence);
  }
}

TEST(StopRequest, ASecondOneEndsTheRunAtOnce) {
  // At 300 Baud the leave sequence takes 200 ms on the line; a second request 20 ms
  // after the first cuts it short, and the final pause with it.
  Rig rig;
  rig.options.pace_configured = true;
  rig.options.target.init_string = "Silent";
  const Micros first = start_of_tick(20);
  const Micros second = first + Micros(20'000);
  rig.stop_at(first);
  rig.stop_at(second);
  EXPECT_EQ(rig.run({"-B300"}), 2);
  EXPECT_EQ(rig.output().substr(rig.output().size() - 9), "\nAborted\n");
  // Less than 1 ms leaves no room for the rest of the leave sequence or for the three ticks of the
  // ending.
  EXPECT_LT(rig.clock.now() - second, Micros(1'000));
  // At 33 ms a byte, the six bytes cannot all have gone out in the 20 ms between the two requests.
  // The exit code and the message stay those of a single stop.
  EXPECT_FALSE(testing::ends_with(rig.sent(), kLeaveSequence));
}

}  // namespace
}  // namespace flasher
