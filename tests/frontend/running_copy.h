// A copy of /bin/sleep running from a file of the test's choosing (a process named
// FLASHER.EXE, say), until destroyed. Linux: the process runs from the file once
// /proc/PID/exe names it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace quillon::testing {

class RunningCopy {
 public:
  explicit RunningCopy(const std::string& path) {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), "sleep", "60", nullptr);
      ::_exit(127);
    }
    const fs::path file = fs::canonical(path);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!runs_from(file)) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the copy does not run from " + path);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;
  ~RunningCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  bool runs_from(const std::filesystem::path& file) const {
    std::error_code error;
    const auto running =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
    return !error && running == file;
  }

  pid_t pid_;
};

}  // namespace quillon::testing
