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
  // Waits, where the file is a pipe, until a stop request (StopRequest).
  virtual std::size_t read(std::span<char> buffer) = 0;
};

// Opens a file to read; nullptr when it cannot be opened or is not a file (a directory,
// say). Regular files qualify, and what behaves as one: pipes and character devices.
using FileOpener = std::function<std::unique_ptr<InputFile>(const std::string& name)>;

}  // namespace flasher
