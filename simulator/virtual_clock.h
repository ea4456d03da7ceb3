// A clock for tests: time stands still until someone sleeps or advances it, so runs
// that wait for timeouts take no real time and come out the same every time. Alarms
// stand for things that happen at a given moment (a stop request, say): a sleep ends
// early at one, as a real clock's sleep ends at a stop request.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "flasher/platform/clock.h"

namespace simulator {

class VirtualClock : public flasher::Clock {
 public:
  flasher::Micros now() override { return now_; }
  void sleep_until(flasher::Micros t) override {
    if (t <= now_) return;
    const flasher::Micros alarm = next_alarm();
    set(std::min(t, alarm));
  }
  void advance(flasher::Micros d) { set(now_ + d); }

  // Calls `action` once, when the clock first reaches `t`.
  void at(flasher::Micros t, std::function<void()> action) {
    alarms_.push_back(Alarm{t, std::move(action)});
    set(now_);
  }

 private:
  struct Alarm {
    flasher::Micros t;
    std::function<void()> action;
  };

  flasher::Micros next_alarm() const {
    flasher::Micros first = flasher::Micros::max();
    for (const Alarm& alarm : alarms_) first = std::min(first, alarm.t);
    return first;
  }

  void set(flasher::Micros t) {
    now_ = t;
    for (std::size_t i = 0; i < alarms_.size();) {
      if (alarms_[i].t <= now_) {
        const std::function<void()> action = std::move(alarms_[i].action);
        alarms_.erase(alarms_.begin() + static_cast<std::ptrdiff_t>(i));
        action();
      } else {
        ++i;
      }
    }
  }

  flasher::Micros now_{0};
  std::vector<Alarm> alarms_;
};

}  // namespace simulator
