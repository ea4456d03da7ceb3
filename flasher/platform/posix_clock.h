// The flasher's time base on this OS: CLOCK_MONOTONIC, counted from construction.
#pragma once

#include <cstdint>

#include "flasher/platform/clock.h"

namespace flasher {

class PosixClock final : public Clock {
 public:
  PosixClock();

  Micros now() override;
  // Sleeps through signals: only the time ends it.
  void sleep_until(Micros t) override;

 private:
  std::int64_t start_ns_;
};

}  // namespace flasher
