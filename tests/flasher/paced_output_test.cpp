// The pacing of what a port hands to its driver, against a model driver on the virtual
// clock: a buffer of limited size that the line empties at its rate.
#include "flasher/platform/paced_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "simulator/virtual_clock.h"

namespace flasher {
namespace {

class ModelDriver : public LineDriver {
 public:
  // `slowdown`: the line really runs this many times slower than the rate suggests (a
  // USB adapter's latency, say), which only the driver's queue count tells. With
  // `coarse_waits`, a wait ends only at the next whole millisecond after its time, as
  // on an OS whose timer runs at 1 ms (Windows).
  ModelDriver(simulator::VirtualClock& clock, std::uint32_t baud, std::size_t capacity,
              bool counts_queue, std::uint64_t slowdown = 1, bool coarse_waits = false)
      : clock_(clock),
        byte_ns_(byte_time_ns(baud) * slowdown),
        capacity_(capacity),
        counts_queue_(counts_queue),
        coarse_waits_(coarse_waits) {}

  std::size_t try_write(std::span<const std::uint8_t> bytes) override {
    ++writes_;
    const std::size_t taken = std::min(bytes.size(), capacity_ - queued());
    delivered_.insert(delivered_.end(), bytes.begin(), bytes.begin() + taken);
    free_ns_ = std::max(free_ns_, now_ns()) + taken * byte_ns_;
    most_queued_ = std::max(most_queued_, queued());
    return taken;
  }
  std::optional<std::size_t> output_queue() override {
    if (!counts_queue_) return std::nullopt;
    return queued();
  }
  // What waits in the buffer never reaches the line; the byte on it finishes.
  void discard_output() override {
    ++discards_;
    const std::size_t waiting = queued() > 0 ? queued() - 1 : 0;
    delivered_.resize(delivered_.size() - waiting);
    free_ns_ -= waiting * byte_ns_;
  }
  bool wait(Micros until, bool for_room) override {
    if (for_room && queued() < capacity_) return true;
    Micros wake = until;
    if (for_room) {  // when the line has taken one byte more
      const std::uint64_t room_ns = free_ns_ - (capacity_ - 1) * byte_ns_;
      wake = std::min(wake, Micros(static_cast<std::int64_t>((room_ns + 999) / 1000)));
    }
    if (coarse_waits_) wake = Micros((wake.count() / 1000 + 1) * 1000);
    clock_.sleep_until(wake);
    return queued() < capacity_;
  }

  std::size_t queued() const {
    const std::uint64_t now = now_ns();
    return free_ns_ <= now ? 0
                           : static_cast<std::size_t>((free_ns_ - now + byte_ns_ - 1) / byte_ns_);
  }
  const std::vector<std::uint8_t>& delivered() const { return delivered_; }
  std::size_t most_queued() const { return most_queued_; }
  std::size_t writes() const { return writes_; }
  std::size_t discards() const { return discards_; }

 private:
  std::uint64_t now_ns() const { return static_cast<std::uint64_t>(clock_.now().count()) * 1000; }

  simulator::VirtualClock& clock_;
  std::uint64_t byte_ns_;
  std::size_t capacity_;
  bool counts_queue_;
  bool coarse_waits_;
  std::uint64_t free_ns_ = 0;
  std::vector<std::uint8_t> delivered_;
  std::size_t most_queued_ = 0;
  std::size_t writes_ = 0;
  std::size_t discards_ = 0;
};

// A USB driver that hands every write to the device as one transfer, done `kTransfer`
// after it was submitted, and that counts each transfer in flight at its full size, as
// Linux's cdc_acm does (20 packets: 1280 bytes at full speed, 10240 at high speed), however
// few bytes it carries.
class TransferDriver : public LineDriver {
 public:
  static constexpr Micros kTransfer{1000};
  static constexpr std::size_t kTransfers = 16;

  TransferDriver(simulator::VirtualClock& clock, std::size_t counted)
      : clock_(clock), counted_(counted) {}

  std::size_t try_write(std::span<const std::uint8_t> bytes) override {
    if (in_flight() == kTransfers) return 0;
    done_at_.push_back(clock_.now() + kTransfer);
    delivered_.insert(delivered_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::optional<std::size_t> output_queue() override { return in_flight() * counted_; }
  void discard_output() override { done_at_.clear(); }
  bool wait(Micros until, bool for_room) override {
    if (for_room && in_flight() < kTransfers) return true;
    clock_.sleep_until(for_room ? std::min(until, done_at_.front()) : until);
    return in_flight() < kTransfers;
  }
  const std::vector<std::uint8_t>& delivered() const { return delivered_; }

 private:
  std::size_t in_flight() {
    std::erase_if(done_at_, [&](Micros t) { return t <= clock_.now(); });
    return done_at_.size();
  }

  simulator::VirtualClock& clock_;
  std::size_t counted_;
  std::vector<Micros> done_at_;
  std::vector<std::uint8_t> delivered_;
};

std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

TEST(PacedOutput, KeepsTheLineBusyAndLittleAheadOfIt) {
  struct Case {
    std::uint32_t baud;
    std::size_t bytes;
    std::size_t capacity;  // the driver's buffer
    bool counts_queue;
    std::size_t ahead;  // about 6 ms of line time, 4 to 2048 bytes
    bool coarse_waits = false;
  };
  const Case cases[] = {
      {300, 40, 4096, true, 4},
      {2400, 200, 4096, false, 4},
      {9600, 1000, 4096, true, 5},
      {57600, 4000, 4096, true, 34},
      {115200, 8000, 4096, false, 69},
      {115200, 8000, 16, true, 69},  // a driver with less room than a batch
      {115200, 8000, 4096, true, 69, true},
      {1'000'000, 60000, 4096, true, 600},
      {1'000'000, 60000, 4096, false, 600, true},
      {2'000'000, 60000, 4096, true, 1200, true},
      {4'000'000, 60000, 4096, true, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.baud << " Baud, driver of " << c.capacity
                                      << (c.coarse_waits ? ", waits to the next ms" : ""));
    simulator::VirtualClock clock;
    ModelDriver driver(clock, c.baud, c.capacity, c.counts_queue, 1, c.coarse_waits);
    PacedOutput output(clock, driver);
    output.set_baud(c.baud);
    const std::vector<std::uint8_t> data = numbered(c.bytes);
    for (std::uint8_t byte : data) output.write(std::span(&byte, 1));  // as send_byte does
    output.drain();

    EXPECT_EQ(driver.delivered(), data);
    EXPECT_EQ(driver.queued(), 0u);  // drained means off the line
    // Never more in the driver than the bound allows.
    EXPECT_EQ(output.pacer().ahead_bytes(), c.ahead);
    EXPECT_LE(driver.most_queued(), c.ahead);
    // The line never waits for the pacer: the time is the line time, give or take a
    // byte per write for rounding.
    const double line_us = static_cast<double>(c.bytes) * byte_time_ns(c.baud) / 1000.0;
    const double took_us = static_cast<double>(clock.now().count());
    EXPECT_GE(took_us, line_us - 1);
    EXPECT_LE(took_us, line_us * 1.02 + 1000);
    // Few, large writes where the bound allows them.
    if (c.capacity >= output.pacer().ahead_bytes()) {
      EXPECT_LE(driver.writes(), c.bytes / output.pacer().batch_bytes() + 2);
    }
  }
}

TEST(PacedOutput, FollowsTheDriversCountOnASlowerLine) {
  // The line runs at half the rate set: the driver's count holds the pacer back to
  // its bound; without a count, the pacer's time estimate lets the driver fill up.
  for (bool counts_queue : {true, false}) {
    SCOPED_TRACE(counts_queue ? "with a queue count" : "without");
    simulator::VirtualClock clock;
    ModelDriver driver(clock, 115200, 4096, counts_queue, 2);
    PacedOutput output(clock, driver);
    output.set_baud(115200);
    const std::vector<std::uint8_t> data = numbered(4000);
    for (std::uint8_t byte : data) output.write(std::span(&byte, 1));
    output.drain();
    EXPECT_EQ(driver.delivered(), data);
    if (counts_queue) {
      EXPECT_LE(driver.most_queued(), output.pacer().ahead_bytes());
      EXPECT_EQ(driver.queued(), 0u);
    } else {
      EXPECT_GT(driver.most_queued(), output.pacer().ahead_bytes());
    }
  }
}

TEST(PacedOutput, ADriverThatCountsWholeTransfersHoldsNoMoreThanItWasGiven) {
  // The wake-up's pass: five bytes, each handed over at once, with a look in between
  // that asks the driver while its transfers are in flight. Taking the driver's count
  // for bytes still to go held the line up for 1280 or 10240 byte times (0.1 s to 11 s),
  // and the bootloader's answer was read that much later. Then a stream that keeps the
  // line busy.
  struct Case {
    std::uint32_t baud;
    std::size_t counted;
  };
  const Case cases[] = {{115200, 1280}, {9600, 1280}, {115200, 10240}, {9600, 10240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.baud << " Baud, transfers counted as " << c.counted);
    simulator::VirtualClock clock;
    TransferDriver driver(clock, c.counted);
    PacedOutput output(clock, driver);
    output.set_baud(c.baud);
    const std::vector<std::uint8_t> pass = {'K', 'w', 'i', 'z', 0xFF};
    for (std::uint8_t byte : pass) {
      output.write(std::span(&byte, 1));
      output.pump();
    }
    output.drain();
    EXPECT_EQ(driver.delivered(), pass);
    const Micros pass_time{static_cast<std::int64_t>(pass.size() * byte_time_ns(c.baud) / 1000)};
    EXPECT_LE(clock.now(), 3 * pass_time + 3 * TransferDriver::kTransfer);

    const std::vector<std::uint8_t> data = numbered(2000);
    const Micros start = clock.now();
    for (std::uint8_t byte : data) output.write(std::span(&byte, 1));
    output.drain();
    const double line_us = static_cast<double>(data.size()) * byte_time_ns(c.baud) / 1000.0;
    EXPECT_LE(static_cast<double>((clock.now() - start).count()), line_us * 1.05 + 5000);
  }
}

TEST(PacedOutput, FinishGivesUpAtItsLimit) {
  simulator::VirtualClock clock;
  ModelDriver driver(clock, 300, 4096, true);  // 33 ms a byte
  PacedOutput output(clock, driver);
  output.set_baud(300);
  const std::vector<std::uint8_t> data = numbered(3);
  output.write(data);
  EXPECT_FALSE(output.finish(Micros(50'000)));
  EXPECT_EQ(clock.now(), Micros(50'000));
  EXPECT_TRUE(output.finish(Micros(1'000'000)));
  EXPECT_EQ(driver.queued(), 0u);
}

TEST(PacedOutput, WaitsEndAtTheLimitWhereWhatIsLeftIsDropped) {
  // At 2 Baud a byte takes 5 s. With a limit 1 s ahead, the writes and the drain end
  // there: what has not reached the line is dropped, the driver's buffer too, and later
  // writes are dropped at once, until the limit is lifted.
  simulator::VirtualClock clock;
  ModelDriver driver(clock, 2, 4096, true);
  PacedOutput output(clock, driver);
  output.set_baud(2);
  const Micros limit(1'000'000);
  output.set_limit(limit);
  for (std::uint8_t byte : numbered(10)) output.write(std::span(&byte, 1));
  EXPECT_EQ(clock.now(), limit);
  output.drain();
  EXPECT_EQ(clock.now(), limit);
  EXPECT_FALSE(output.finish(Micros::max()));
  EXPECT_EQ(driver.discards(), 1u);
  EXPECT_EQ(driver.delivered(), numbered(1));  // the byte on the line at the limit
  EXPECT_EQ(driver.queued(), 1u);

  output.set_limit(Micros::max());
  const std::uint8_t next = 0x42;
  output.write(std::span(&next, 1));
  output.drain();
  EXPECT_EQ(driver.delivered().back(), next);
  EXPECT_EQ(driver.queued(), 0u);
}

}  // namespace
}  // namespace flasher
