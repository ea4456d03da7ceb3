// The console on this OS: stdout written straight through, keys from stdin. A terminal
// on stdin gives single keys without echo while the console lives; Ctrl-C still signals.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <string_view>

#include "flasher/platform/clock.h"
#include "flasher/platform/console.h"
#include "flasher/platform/stop.h"

namespace flasher {

// A terminal switched to single keys without echo, switched back on destruction (and
// by std::exit or a fatal signal, should the destructor never run). Leaves anything
// that is not a foreground terminal alone.
class KeyboardMode {
 public:
  explicit KeyboardMode(int fd);
  KeyboardMode(const KeyboardMode&) = delete;
  KeyboardMode& operator=(const KeyboardMode&) = delete;
  ~KeyboardMode();

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
};

// Puts a terminal that KeyboardMode changed back as it was; async-signal-safe, for the
// last resort of a process that must end at once.
void restore_terminal_now() noexcept;

class PosixConsole final : public Console {
 public:
  // Once a stop was requested, output waits at most this long for a reader, in all.
  static constexpr Micros kStopGrace{100'000};

  explicit PosixConsole(const StopToken& stop, int input_fd = STDIN_FILENO,
                        int output_fd = STDOUT_FILENO);

  // Written in pieces that a pipe or terminal takes whole once it reports room, and
  // only then, so that a wait for a slow reader is one that a stop request can end.
  void write(std::string_view text) override;
  // A key from a terminal, or a byte from a file or pipe. At end of input no key ever
  // comes again: key_pressed stays false and read_key returns -1.
  bool key_pressed() override;
  // Also -1 when a stop was requested while waiting (the request stays for the run).
  int read_key() override;
  bool is_terminal() override { return terminal_; }

 private:
  bool look_for_key(Micros timeout);
  void read_one();
  bool wait_for_room(Micros give_up);

  const StopToken& stop_;
  int input_;
  int output_;
  KeyboardMode keyboard_;
  int next_key_ = -1;
  // When output stops waiting for a reader: set once a stop was requested.
  Micros give_up_ = Micros::max();
  bool input_ended_ = false;
  bool terminal_;
};

}  // namespace flasher
