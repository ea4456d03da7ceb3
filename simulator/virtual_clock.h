// A clock for tests: time stands still until someone sleeps or advances it, so runs
// that wait for timeouts take no real time and come out the same every time.
#pragma once

#include "flasher/platform/clock.h"

namespace simulator {

class VirtualClock : public flasher::Clock {
 public:
  flasher::Micros now() override { return now_; }
  void sleep_until(flasher::Micros t) override {
    if (t > now_) now_ = t;
  }
  void advance(flasher::Micros d) { now_ += d; }

 private:
  flasher::Micros now_{0};
};

}  // namespace simulator
