#include "flasher/platform/posix_input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "flasher/platform/posix_stop.h"

namespace flasher {
namespace {

class PosixInputFile final : public InputFile {
 public:
  PosixInputFile(common::UniqueFd fd, bool regular, StopToken& stop)
      : fd_(std::move(fd)), regular_(regular), stop_(stop) {}

  std::size_t read(std::span<char> buffer) override {
    for (;;) {
      stop_.check();
      // A FIFO reads as ended until its first writer comes, so look before reading.
      if (!regular_ && !wait_for_data()) continue;
      const ssize_t count = ::read(fd_.get(), buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR && errno != EAGAIN) return 0;  // a read error ends the file
    }
  }

  bool regular() const override { return regular_; }

 private:
  // Until there is data or the writer has gone; false when a stop request came.
  bool wait_for_data() {
    pollfd input{fd_.get(), POLLIN, 0};
    return wait_fds(&input, 1, kNoTimeout, stop_) >= 0 || errno != EINTR;
  }

  common::UniqueFd fd_;
  bool regular_;
  StopToken& stop_;
};

bool is_readable_kind(const struct stat& status) {
  return S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode);
}

}  // namespace

std::unique_ptr<InputFile> open_input_file(const std::string& name, StopToken& stop) {
  // A device is not opened at all: opening a terminal or a serial port can wait for its
  // carrier, and changes its modem lines.
  struct stat status {};
  if (::stat(name.c_str(), &status) != 0 || !is_readable_kind(status)) return nullptr;
  // O_NONBLOCK: opening a FIFO for reading waits for a writer otherwise.
  common::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return nullptr;
  // Should the name have become something else meanwhile, the look at what was opened
  // refuses it.
  if (::fstat(fd.get(), &status) != 0 || !is_readable_kind(status)) return nullptr;
  const bool regular = S_ISREG(status.st_mode);
  // Reads of a regular file may wait as long as the disk takes.
  if (regular && ::fcntl(fd.get(), F_SETFL, 0) != 0) return nullptr;
  return std::make_unique<PosixInputFile>(std::move(fd), regular, stop);
}

}  // namespace flasher
