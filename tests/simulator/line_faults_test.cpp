/*
 * Sends short byte sequences through a FaultyLine one byte at a time and compares what comes out
 * with what should arrive. A fault names a direction, a kind and a position. Positions start at
 * zero and count the bytes handed in for that direction, so a dropped or inserted byte does not
 * shift the faults after it. Since the line keeps these counts as bytes pass, every table row
 * starts with a new one.
 */
#include "simulator/line_faults.h"

#include <gtest/gtest.h>

#include <vector>

namespace simulator {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One call to pass may append no byte, one or several to out, so the result can be shorter or
// longer than the input.
Bytes carry(FaultyLine& line, Direction direction, const Bytes& bytes) {
  Bytes out;
  for (std::uint8_t byte : bytes) line.pass(direction, byte, out);
  return out;
}

TEST(FaultyLine, AppliesFaultsAtTheirPositionInTheirDirection) {
  constexpr Direction kTo = Direction::ToTarget;
  constexpr Direction kFrom = Direction::FromTarget;
  struct Case {
    const char* name;
    std::vector<LineFault> faults;
    Direction direction;
    Bytes arrives;
  };
  const Bytes sent = {0x10, 0x11, 0x12};
  // Corrupt flips the bits set in its value: 0x12 ^ 0x81 = 0x93. Two corruptions of one byte add
  // up: 0x11 ^ 0x0F = 0x1E, then 0x1E ^ 0xF0 = 0xEE. An inserted byte goes ahead of its position
  // and is not corrupted itself. It also still arrives when the byte at that position is dropped.
  const Case cases[] = {
      {"clean", {}, kTo, {0x10, 0x11, 0x12}},
      {"drop", {{kTo, FaultKind::Drop, 1}}, kTo, {0x10, 0x12}},
      {"corrupt", {{kTo, FaultKind::Corrupt, 2, 0x81}}, kTo, {0x10, 0x11, 0x93}},
      {"duplicate", {{kFrom, FaultKind::Duplicate, 0}}, kFrom, {0x10, 0x10, 0x11, 0x12}},
      {"insert", {{kFrom, FaultKind::Insert, 1, 0xA5}}, kFrom, {0x10, 0xA5, 0x11, 0x12}},
      {"insert after the end", {{kTo, FaultKind::Insert, 3, 0xA5}}, kTo, {0x10, 0x11, 0x12}},
      {"append", {{kFrom, FaultKind::Append, 2, 0xA7}}, kFrom, {0x10, 0x11, 0x12, 0xA7}},
      {"append to a dropped byte",
       {{kTo, FaultKind::Drop, 0}, {kTo, FaultKind::Append, 0, 0x55}},
       kTo,
       {0x55, 0x11, 0x12}},
      {"other direction", {{kFrom, FaultKind::Drop, 0}}, kTo, {0x10, 0x11, 0x12}},
      {"insert and corrupt",
       {{kTo, FaultKind::Corrupt, 0, 0x01}, {kTo, FaultKind::Insert, 0, 0x55}},
       kTo,
       {0x55, 0x11, 0x11, 0x12}},
      {"insert and drop",
       {{kTo, FaultKind::Drop, 1}, {kTo, FaultKind::Insert, 1, 0x55}},
       kTo,
       {0x10, 0x55, 0x12}},
      {"two corruptions",
       {{kTo, FaultKind::Corrupt, 1, 0x0F}, {kTo, FaultKind::Corrupt, 1, 0xF0}},
       kTo,
       {0x10, 0xEE, 0x12}},
  };
  for (const Case& c : cases) {
    FaultyLine line(c.faults);
    EXPECT_EQ(carry(line, c.direction, sent), c.arrives) << c.name;
    EXPECT_EQ(line.sent(c.direction), sent.size()) << c.name;
  }
}

TEST(FaultyLine, CountsEachDirectionOnItsOwn) {
  FaultyLine line(
      {{Direction::FromTarget, FaultKind::Drop, 1}, {Direction::ToTarget, FaultKind::Drop, 2}});
  Bytes to;
  Bytes from;
  // The two directions take turns, so a shared count would show: position 2 would then be the
  // second byte to the target, and 1 would be lost instead of 2.
  for (std::uint8_t i = 0; i < 4; ++i) {
    line.pass(Direction::ToTarget, i, to);
    line.pass(Direction::FromTarget, static_cast<std::uint8_t>(0x80 | i), from);
  }
  EXPECT_EQ(to, (Bytes{0, 1, 3}));
  EXPECT_EQ(from, (Bytes{0x80, 0x82, 0x83}));
}

}  // namespace
}  // namespace simulator
