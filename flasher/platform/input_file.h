// A file the flasher reads: the hex file of a pass, the device list.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace flasher {

class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to buffer.size() bytes; 0 at the end of the file (a read error ends it too).
  // Takes a pending stop request first (StopRequest).
  virtual std::size_t read(std::span<char> buffer) = 0;
};

// Opens a file to read; nullptr when it cannot be opened or is not a regular file (a
// directory, a FIFO, a pipe, a device). Never waits: nothing that may never end, or
// never come, is read.
using FileOpener = std::function<std::unique_ptr<InputFile>(const std::string& name)>;

}  // namespace flasher
