// The flasher's console and keyboard.
#pragma once

#include <string_view>

namespace flasher {

class Console {
 public:
  virtual ~Console() = default;
  // Shows the text at once, partial lines included.
  virtual void write(std::string_view text) = 0;
  // True when a key is waiting; does not take it.
  virtual bool key_pressed() = 0;
  // Takes one key without echo, waiting for it; -1 when there is no more input.
  virtual int read_key() = 0;
};

}  // namespace flasher
