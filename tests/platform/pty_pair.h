// A pseudo-terminal for the tests: the test plays the far end of the line (or the
// keyboard) on the master side; the code under test uses the slave device.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace flasher::testing {

class PtyPair {
 public:
  PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("no slave name");
    slave_path_ = name;
    // Held for the master's sake: while no slave is open the master only sees a hang-up.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open " + slave_path_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair() {
    close_master();
    ::close(slave_);
  }

  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }

  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Sends bytes from the far end to the port.
  void send(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(master_, bytes.data(), bytes.size());
      if (written > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(written));
      } else {
        pollfd out{master_, POLLOUT, 0};
        ::poll(&out, 1, 100);
      }
    }
  }
  void send(const std::string& text) {
    send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // What the port sent, once `count` bytes are there or the timeout has passed.
  std::vector<std::uint8_t> receive(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::vector<std::uint8_t> bytes;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd in{master_, POLLIN, 0};
      if (::poll(&in, 1, 50) <= 0) continue;
      std::uint8_t chunk[512];
      const ssize_t got = ::read(master_, chunk, sizeof chunk);
      if (got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }

  // Waits until `count` bytes from the master wait in the slave's input queue, so that
  // they have all crossed (the crossing is asynchronous).
  bool wait_slave_input(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int waiting = 0;
      if (::ioctl(slave_, FIONREAD, &waiting) == 0 && waiting >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

}  // namespace flasher::testing
