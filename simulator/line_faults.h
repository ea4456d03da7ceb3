// Byte-level faults on the line between the flasher and the simulated bootloader:
// a byte lost, bits flipped, a byte doubled, or a stray byte, each at a given position
// in the count of bytes going one way.
#pragma once

#include <cstdint>
#include <vector>

namespace simulator {

enum class Direction : std::uint8_t { ToTarget, FromTarget };

enum class FaultKind : std::uint8_t {
  Drop,       // the byte never arrives
  Corrupt,    // the byte arrives XORed with `value`
  Duplicate,  // the byte arrives twice
  Insert,     // `value` arrives just before the byte
  Append,     // `value` arrives just after the byte
};

struct LineFault {
  Direction direction = Direction::ToTarget;
  FaultKind kind = FaultKind::Drop;
  std::uint64_t position = 0;  // 0-based, among the bytes sent in `direction`
  std::uint8_t value = 0;
};

class FaultyLine {
 public:
  FaultyLine() = default;
  explicit FaultyLine(std::vector<LineFault> faults) : faults_(std::move(faults)) {}

  // Carries one byte the given way; appends what arrives at the other end.
  void pass(Direction direction, std::uint8_t byte, std::vector<std::uint8_t>& out);

  // Bytes sent the given way so far.
  std::uint64_t sent(Direction direction) const { return sent_[index(direction)]; }

 private:
  static int index(Direction direction) { return direction == Direction::ToTarget ? 0 : 1; }

  std::vector<LineFault> faults_;
  std::uint64_t sent_[2] = {0, 0};
};

}  // namespace simulator
