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
  // Waits, where the file is a pipe, until data come, the writer goes or a stop request
  // comes (StopRequest).
  virtual std::size_t read(std::span<char> buffer) = 0;
  // False for a pipe: what it holds may never come, and is not there a second time.
  virtual bool regular() const = 0;
};

// Opens a file to read; nullptr when it cannot be opened or is no file: a directory, a
// device (/dev/zero would never end, a terminal never come; a device is not even opened).
// Regular files qualify, and pipes (a FIFO, `-P<(srec_cat ...)`). Never waits.
using FileOpener = std::function<std::unique_ptr<InputFile>(const std::string& name)>;

}  // namespace flasher
