// The flasher's time base on Windows: the performance counter, counted from
// construction. While it lives, the system timer runs at 1 ms, so that the waits of the
// paced output and the tick timeouts end on time.
#pragma once

#include <cstdint>

#include "flasher/platform/clock.h"
#include "flasher/platform/stop.h"

namespace flasher {

class Win32Clock final : public Clock {
 public:
  explicit Win32Clock(const StopToken& stop);
  ~Win32Clock() override;
  Win32Clock(const Win32Clock&) = delete;
  Win32Clock& operator=(const Win32Clock&) = delete;

  Micros now() override;
  // Sleeps until t, or until a stop request is pending.
  void sleep_until(Micros t) override;

 private:
  const StopToken& stop_;
  std::int64_t frequency_;
  std::int64_t start_;
};

}  // namespace flasher
