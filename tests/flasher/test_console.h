// A console for in-process runs: keeps everything written, and has keys pressed at
// given moments of the virtual clock.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "flasher/platform/console.h"
#include "simulator/virtual_clock.h"

namespace flasher::testing {

class TestConsole : public Console {
 public:
  explicit TestConsole(simulator::VirtualClock& clock) : clock_(clock) {}

  void press_key_at(Micros at) { keys_.push_back(at); }
  // A terminal (true), or a pipe or file.
  bool terminal = true;

  void write(std::string_view text) override {
    output_ += text;
    writes_.push_back(Write{clock_.now(), std::string(text)});
    // When each spinner character appeared: the tick of every "\b" + spinner write.
    if (text.size() == 2 && text[0] == '\b' && text[1] != 'C')
      spinner_ticks_.push_back(ticks(clock_));
  }
  bool key_pressed() override { return !keys_.empty() && keys_.front() <= clock_.now(); }
  bool is_terminal() override { return terminal; }
  int read_key() override {
    if (keys_.empty()) return -1;
    if (keys_.front() > clock_.now()) clock_.sleep_until(keys_.front());
    keys_.pop_front();
    return 'k';
  }

  const std::string& output() const { return output_; }
  const std::vector<std::uint32_t>& spinner_ticks() const { return spinner_ticks_; }
  // When the first write that holds `text` came; Micros::max() for none.
  Micros written_at(std::string_view text) const {
    for (const Write& write : writes_) {
      if (write.text.find(text) != std::string::npos) return write.at;
    }
    return Micros::max();
  }
  std::size_t keys_left() const { return keys_.size(); }

 private:
  simulator::VirtualClock& clock_;
  struct Write {
    Micros at;
    std::string text;
  };
  std::deque<Micros> keys_;
  std::vector<Write> writes_;
  std::string output_;
  std::vector<std::uint32_t> spinner_ticks_;
};

}  // namespace flasher::testing
