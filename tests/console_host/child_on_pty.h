// A shell command running on the slave of a fresh pseudo-terminal, as the flasher runs
// under the window program: its own session, the terminal as its controlling terminal
// and as stdin, stdout and stderr. The test hands the master to the code under test.
#pragma once

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

class ChildOnPty {
 public:
  explicit ChildOnPty(const std::string& script) {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    const char* const argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_ = fork();
    if (pid_ == 0) run_child(master_, slave, argv);
    ::close(slave);  // the child's copy must be the last, or the master never sees EIO
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ChildOnPty(const ChildOnPty&) = delete;
  ChildOnPty& operator=(const ChildOnPty&) = delete;

  // Whatever happened to the test, the child does not outlive it.
  ~ChildOnPty() {
    if (master_ >= 0) ::close(master_);
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The master, now owned by the caller.
  int take_master() {
    const int master = master_;
    master_ = -1;
    return master;
  }

  // The child's wait status once it has ended, or nothing if it still runs after `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else if (std::chrono::steady_clock::now() >= end) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return status_;
  }

 private:
  // Only async-signal-safe calls between fork and exec.
  [[noreturn]] static void run_child(int master, int slave, const char* const* argv) {
    ::close(master);  // a master kept open here would outlive the console host's close
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) ::close(slave);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
};
