/*
 * Passes bytes along a line that misbehaves at chosen places: each direction counts its own bytes,
 * and a fault takes effect when its direction and position both match.
 */
#include "simulator/line_faults.h"

namespace simulator {

void FaultyLine::pass(Direction direction, std::uint8_t byte, std::vector<std::uint8_t>& out) {
  // Dropped bytes are counted and stray ones are not, so one fault never shifts the position of
  // another.
  const std::uint64_t position = sent_[index(direction)]++;
  bool dropped = false;
  bool doubled = false;
  std::vector<std::uint8_t> after;
  // Several faults may hit the same byte: stray bytes first, then the byte itself.
  for (const LineFault& fault : faults_) {
    if (fault.direction != direction || fault.position != position) continue;
    switch (fault.kind) {
      case FaultKind::Drop:
        dropped = true;
        break;
      case FaultKind::Corrupt:
        byte ^= fault.value;
        break;
      case FaultKind::Duplicate:
        doubled = true;
        break;
      case FaultKind::Insert:
        out.push_back(fault.value);
        break;
      case FaultKind::Append:
        after.push_back(fault.value);
        break;
    }
  }
  if (!dropped) {
    out.push_back(byte);
    // Corrupt with 0x01 and Duplicate on 0x41 deliver 0x40 twice.
    if (doubled) out.push_back(byte);
  }
  out.insert(out.end(), after.begin(), after.end());
}

}  // namespace simulator
