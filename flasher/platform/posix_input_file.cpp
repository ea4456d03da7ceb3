#include "flasher/platform/posix_input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace flasher {
namespace {

// A regular file: a read never waits for long, and the file ends.
class PosixInputFile final : public InputFile {
 public:
  PosixInputFile(common::UniqueFd fd, StopToken& stop) : fd_(std::move(fd)), stop_(stop) {}

  std::size_t read(std::span<char> buffer) override {
    for (;;) {
      stop_.check();
      const ssize_t count = ::read(fd_.get(), buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) return 0;  // a read error ends the file
    }
  }

 private:
  common::UniqueFd fd_;
  StopToken& stop_;
};

bool is_regular(const struct stat& status) {
  return S_ISREG(status.st_mode);
}

}  // namespace

std::unique_ptr<InputFile> open_input_file(const std::string& name, StopToken& stop) {
  // A device is not opened at all: opening a terminal or a serial port can wait for its
  // carrier, and changes its modem lines.
  struct stat status {};
  if (::stat(name.c_str(), &status) != 0 || !is_regular(status)) return nullptr;
  // O_NONBLOCK: should the name have become a FIFO meanwhile, the open does not wait for
  // a writer, and the look at what was opened refuses it.
  common::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return nullptr;
  if (::fstat(fd.get(), &status) != 0 || !is_regular(status)) return nullptr;
  // Reads of the file itself may wait as long as the disk takes.
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return nullptr;
  return std::make_unique<PosixInputFile>(std::move(fd), stop);
}

}  // namespace flasher
