// A reliability campaign: ten thousand seeded program-and-verify runs of the flasher
// against the simulated bootloader on the virtual clock, each with exactly one fault on
// the line or in the bootloader. Whatever the fault, a run never reports success with a
// flash that differs from the image, always ends within the protocol's timeouts, and
// always leaves through the leave sequence with a final message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hex_file.h"
#include "rig.h"

namespace flasher {
namespace {

using simulator::Direction;
using simulator::FaultKind;
using simulator::LineFault;
using testing::hex_records;
using testing::TempHexFile;

constexpr int kLayouts = 100;
constexpr int kRunsPerLayout = 100;
constexpr std::uint32_t kFlashSize = 0x2000;

// Thrown by the harness's port when a run goes on far past any bound the protocol allows:
// a hang outside the wake-up, where no key is looked at, ends there instead of forever.
struct Runaway {};

// What the flasher wrote, as it wrote it (before any line fault): how many bytes, and
// the last few.
struct Written {
  static constexpr std::size_t kTail = 6;  // as long as the leave sequence
  std::uint64_t count = 0;
  std::uint8_t tail[kTail] = {};

  void add(std::uint8_t byte) { tail[count++ % kTail] = byte; }
  // The last bytes, oldest first (fewer when fewer were written).
  std::vector<std::uint8_t> last() const {
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t i = count - std::min<std::uint64_t>(count, kTail); i < count; ++i) {
      bytes.push_back(tail[i % kTail]);
    }
    return bytes;
  }
};

// Keeps what the flasher writes, and stops a run that has gone on for far too long.
class WatchedPort : public testing::BorrowedPort {
 public:
  WatchedPort(SerialPort& port, Clock& clock, Micros limit, Written& written)
      : BorrowedPort(port), clock_(clock), limit_(limit), written_(written) {}
  void configure(std::uint32_t baud) override {
    watch();
    BorrowedPort::configure(baud);
  }
  void write(std::span<const std::uint8_t> bytes) override {
    for (std::uint8_t byte : bytes) written_.add(byte);
    BorrowedPort::write(bytes);
  }
  void drain_output() override {
    watch();
    BorrowedPort::drain_output();
  }
  void discard_input() override {
    watch();
    BorrowedPort::discard_input();
  }
  std::optional<std::uint8_t> read_byte(Micros deadline) override {
    watch();
    return BorrowedPort::read_byte(deadline);
  }

 private:
  // Every wait of the flasher reads or drains (a run that writes without end is not
  // caught here, but the flasher writes no more than its image and commands). Calls
  // that never move the clock on are bounded too.
  void watch() {
    if (clock_.now() > limit_ || ++calls_ > 2'000'000) throw Runaway{};
  }

  Clock& clock_;
  Micros limit_;
  Written& written_;
  std::uint64_t calls_ = 0;
};

// A target and an image: 256 to 768 bytes streamed, in one or two parts with 0xFF between,
// XOFF and ESCAPE bytes scattered in.
struct Layout {
  simulator::Options target;
  std::uint32_t baud = 115200;
  std::vector<std::uint8_t> expected_flash;
  std::uint32_t full_blocks = 0;  // blocks the program pass has answered one by one
  std::string hex;

  explicit Layout(std::mt19937& rng) {
    auto between = [&rng](std::uint32_t lo, std::uint32_t hi) {
      return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    target.flash_size = kFlashSize;
    target.buffer_size = between(64, 256);
    target.one_wire = between(0, 3) == 0;
    target.page_write_time = Micros(between(0, 5) * 1000);
    const std::uint32_t rates[] = {115200, 57600, 38400, 19200};
    baud = rates[between(0, 3)];

    const std::uint32_t streamed = between(256, 768);
    const std::uint32_t first = between(0, streamed / 16);
    const std::uint32_t gap = between(0, 1) ? between(1, streamed / 4) : 0;
    const std::uint32_t split = between(first + 16, streamed - gap - 16);
    expected_flash.assign(kFlashSize, 0xFF);
    for (auto [from, to] : {std::pair{first, split}, std::pair{split + gap, streamed}}) {
      std::vector<std::uint8_t> part = testing::pattern(to - from, between(1, 1u << 30));
      for (int i = 0; i < 8; ++i) part[between(0, to - from - 1)] = between(0, 1) ? XOFF : ESCAPE;
      std::copy(part.begin(), part.end(), expected_flash.begin() + from);
      hex += hex_records(from, part);
    }
    hex += ":00000001FF\n";
    full_blocks = streamed / target.buffer_size;
  }
};

// Exactly one fault: on the line, or in the bootloader.
struct Fault {
  std::vector<LineFault> line;
  simulator::Faults target;
};

std::string describe(const Fault& fault) {
  char text[96];
  if (!fault.line.empty()) {
    const LineFault& f = fault.line[0];
    static const char* const kinds[] = {"drop", "XOR %02X", "duplicate", "insert %02X before",
                                        "append %02X after"};
    const int n = std::snprintf(text, sizeof text, kinds[static_cast<int>(f.kind)], f.value);
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " byte %llu %s",
                  static_cast<unsigned long long>(f.position),
                  f.direction == Direction::ToTarget ? "to the target" : "from the target");
  } else if (fault.target.fail_block) {
    std::snprintf(text, sizeof text, "ANS_FAIL for block %u", *fault.target.fail_block);
  } else if (fault.target.silent_block) {
    std::snprintf(text, sizeof text, "no answer for block %u", *fault.target.silent_block);
  } else {
    std::snprintf(text, sizeof text, "final answer %02X", *fault.target.final_answer);
  }
  return text;
}

struct Result {
  int exit_code = -1;
  bool runaway = false;
  Micros elapsed{0};
  bool flash_matches = false;
  bool left = false;                     // the last bytes written are the leave sequence
  bool ends_a_line = false;              // the output ends with a line break
  std::string last_line;                 // the final message ("" for a run that went through)
  std::uint64_t written = 0;             // bytes the flasher wrote
  std::vector<simulator::LineByte> log;  // kept for the clean run only
};

Result run_once(const Layout& layout, const std::string& hex_path, const Fault& fault, Micros limit,
                bool keep_log) {
  testing::Bench bench;
  // A flasher still waking the bootloader by then gets a key (and ends with exit code 2);
  // the port stops anything else a little later.
  bench.console.press_key_at(limit);
  simulator::SimulatedPortOptions options;
  options.target = layout.target;
  options.target.faults = fault.target;
  options.faults = fault.line;
  options.pace_configured = true;
  options.keep_log = keep_log;
  simulator::SimulatedPort port(bench.clock, bench.stop, options);

  Result result;
  Written written;
  Platform platform = bench.platform([&](int) -> std::unique_ptr<SerialPort> {
    return std::make_unique<WatchedPort>(port, bench.clock, limit + start_of_tick(100), written);
  });
  platform.program_path = "/nonexistent/dir/flasher";
  const Args args = {"/nonexistent/dir/flasher", "-B" + std::to_string(layout.baud),
                     "-P" + hex_path, "-V" + hex_path};
  try {
    result.exit_code = run_flasher(args, platform);
  } catch (const Runaway&) {
    result.runaway = true;
  }
  result.elapsed = bench.clock.now();
  result.flash_matches = port.bootloader().flash() == layout.expected_flash;
  result.written = written.count;
  result.left = written.last() == testing::kLeaveSequence;
  const std::string& out = bench.console.output();
  result.ends_a_line = !out.empty() && out.back() == '\n';
  if (result.ends_a_line) {
    const std::size_t start = out.find_last_of('\n', out.size() - 2);
    result.last_line = out.substr(start == std::string::npos ? 0 : start + 1);
    result.last_line.pop_back();
  }
  if (keep_log) result.log = port.log();
  return result;
}

// Bytes the protocol gives a meaning to: a fault that makes one of them is the
// interesting kind.
constexpr std::uint8_t kProtocolBytes[] = {
    ESCAPE,     XOFF,         CMD_END,     CMD_START, CMD_CHECKCRC, ANS_CONNECT, ANS_BADCOMMAND,
    ANS_ANSWER, ANS_CONTINUE, ANS_SUCCESS, ANS_FAIL,  0x00,         0xFF};

Fault random_fault(std::mt19937& rng, const Layout& layout,
                   const std::vector<std::uint8_t> (&clean)[2]) {
  auto below = [&rng](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  auto protocol_byte = [&] { return kProtocolBytes[below(std::size(kProtocolBytes))]; };
  Fault fault;
  if (below(10) < 8) {
    LineFault f;
    const int way = static_cast<int>(below(2));
    f.direction = way == 0 ? Direction::ToTarget : Direction::FromTarget;
    f.kind = static_cast<FaultKind>(below(5));
    f.position = below(clean[way].size());
    // Half of the stray or flipped bytes make a byte of the protocol.
    const bool protocol = below(2) == 0;
    if (f.kind == FaultKind::Insert || f.kind == FaultKind::Append) {
      f.value = protocol ? protocol_byte() : static_cast<std::uint8_t>(below(256));
    } else if (f.kind == FaultKind::Corrupt) {
      const std::uint8_t was = clean[way][f.position];
      f.value = protocol ? static_cast<std::uint8_t>(was ^ protocol_byte()) : 0;
      if (f.value == 0) f.value = static_cast<std::uint8_t>(1 + below(255));
    }
    fault.line.push_back(f);
    return fault;
  }
  switch (below(3)) {
    case 0:
      fault.target.fail_block = static_cast<std::uint32_t>(below(layout.full_blocks));
      break;
    case 1:
      fault.target.silent_block = static_cast<std::uint32_t>(below(layout.full_blocks));
      break;
    default: {
      std::uint8_t answer = below(2) == 0 ? protocol_byte() : static_cast<std::uint8_t>(below(256));
      if (answer == ANS_SUCCESS) answer = ANS_FAIL;
      fault.target.final_answer = answer;
      break;
    }
  }
  return fault;
}

TEST(Campaign, OneFaultNeverPassesAWrongFlashAndEveryRunEnds) {
  // One fault costs a run at most a few waits that the clean run did not have: a
  // 72-tick wait for a block or pass answer that does not come (which ends the pass),
  // 5-tick waits for the answers to the sync, the CRC checks and the queries. Allowed on
  // top of the clean run's time: two of the first and ten of the second.
  const Micros margin = start_of_tick(2 * kBlockTicks + 10 * kAnswerTicks);

  std::map<std::string, int> outcomes;
  int runs = 0;
  int violations = 0;
  Micros most_over_clean{0};
  auto violation = [&](const std::string& what) {
    if (++violations <= 20) ADD_FAILURE() << what;
  };

  for (int s = 0; s < kLayouts; ++s) {
    std::mt19937 rng(0x5EED0000u + static_cast<std::uint32_t>(s));
    const Layout layout(rng);
    const TempHexFile file(layout.hex);

    // The clean run: it goes through, and tells how many bytes go each way and how long
    // a run takes.
    const Result clean = run_once(layout, file.path(), Fault{}, start_of_tick(20'000), true);
    ASSERT_FALSE(clean.runaway) << "layout " << s;
    ASSERT_EQ(clean.exit_code, 0) << "layout " << s;
    ASSERT_TRUE(clean.flash_matches) << "layout " << s;
    ASSERT_TRUE(clean.left) << "layout " << s;
    const std::vector<std::uint8_t> bytes[2] = {
        simulator::bytes_of(clean.log, Direction::ToTarget),
        simulator::bytes_of(clean.log, Direction::FromTarget)};
    ASSERT_EQ(bytes[0].size(), clean.written) << "layout " << s;
    const Micros bound = clean.elapsed + margin;

    for (int r = 0; r < kRunsPerLayout; ++r) {
      const Fault fault = random_fault(rng, layout, bytes);
      const Result result = run_once(layout, file.path(), fault, bound + start_of_tick(100), false);
      ++runs;
      const std::string where = "layout " + std::to_string(s) + " run " + std::to_string(r) + " (" +
                                describe(fault) + ", buffer " +
                                std::to_string(layout.target.buffer_size) +
                                (layout.target.one_wire ? ", one wire" : "") + "): ";
      if (result.runaway) {
        violation(where + "did not end");
        ++outcomes["no end"];
        continue;
      }
      ++outcomes["exit " + std::to_string(result.exit_code) +
                 (result.exit_code == 0 ? "" : ": " + result.last_line)];
      if (result.exit_code == 0 && !result.flash_matches) {
        violation(where + "exit 0 with a wrong flash");
      }
      if (result.exit_code == 2) violation(where + "still waking the bootloader when the key came");
      if (result.elapsed > bound) {
        violation(where + "took " + std::to_string(result.elapsed.count()) + " us, more than " +
                  std::to_string(bound.count()));
      }
      most_over_clean = std::max(most_over_clean, result.elapsed - clean.elapsed);
      if (!result.left) violation(where + "did not end with the leave sequence");
      if (!result.ends_a_line || (result.exit_code != 0 && result.last_line.empty())) {
        violation(where + "no final message line");
      }
      // A bootloader fault always hits the program pass.
      if (fault.line.empty() && (result.exit_code != 1 || result.last_line != "Program-Error")) {
        violation(where + "ended with " + std::to_string(result.exit_code) + " \"" +
                  result.last_line + "\"");
      }
    }
  }

  std::printf("campaign: %d runs with one fault each, %d assertions violated\n", runs, violations);
  for (const auto& [outcome, count] : outcomes) std::printf("  %6d  %s\n", count, outcome.c_str());
  std::printf("  longest run beyond its clean run: %.2f s of virtual time (allowed: %.2f s)\n",
              static_cast<double>(most_over_clean.count()) / 1e6,
              static_cast<double>(margin.count()) / 1e6);
  EXPECT_EQ(violations, 0);
  // The faults did something: some runs failed and some went through.
  EXPECT_GT(outcomes["exit 1: Program-Error"], 0);
  EXPECT_GT(outcomes["exit 0"], 0);
}

}  // namespace
}  // namespace flasher
