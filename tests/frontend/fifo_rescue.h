// A rescue for a test of code that must never wait on a FIFO: should it wait anyway, the
// test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quillon::testing {

// Opens the FIFO at both ends, now and then, until destroyed, once `patience` has passed:
// an open that waits for the other end (a fault) then returns, and its test fails
// instead of hanging.
class FifoRescue {
 public:
  FifoRescue(std::string fifo, std::chrono::milliseconds patience)
      : thread_([this, fifo = std::move(fifo), patience] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (ended_.wait_for(lock, patience, [this] { return done_; })) return;
          while (!ended_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; })) {
            const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            if (reader >= 0) ::close(reader);
          }
        }) {}
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;
  ~FifoRescue() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace quillon::testing
