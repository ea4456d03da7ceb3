// The flasher's time base on this OS: CLOCK_MONOTONIC, counted from construction.
#pragma once

#include <cstdint>

#include "flasher/platform/clock.h"
#include "flasher/platform/stop.h"

namespace flasher {

class PosixClock final : public Clock {
 public:
  explicit PosixClock(const StopToken& stop);

  Micros now() override;
  // Sleeps until t, or until a stop request is pending; other signals do not end it.
  void sleep_until(Micros t) override;

 private:
  const StopToken& stop_;
  std::int64_t start_ns_;
};

}  // namespace flasher
