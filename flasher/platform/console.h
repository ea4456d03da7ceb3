// The flasher's console and keyboard.
#pragma once

#include <string_view>

namespace flasher {

class Console {
 public:
  virtual ~Console() = default;
  // Shows the text at once, partial lines included. Waits while the output cannot take
  // it, but not past a stop request: what is left then is dropped, and once a stop was
  // requested it waits only a moment, so that nobody reading stops the run from ending.
  virtual void write(std::string_view text) = 0;
  // True when a key is waiting; does not take it.
  virtual bool key_pressed() = 0;
  // Takes one key without echo, waiting for it; -1 when there is no more input or a
  // stop request ended the wait.
  virtual int read_key() = 0;
  // True when the output is a terminal (a console window), where a line is rewritten in
  // place with backspaces; false for a pipe or a file (an IDE, a log), which get each
  // line once, as it ends up on a terminal.
  virtual bool is_terminal() = 0;
};

}  // namespace flasher
