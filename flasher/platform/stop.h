// Stop requests from the user (Ctrl-C, SIGTERM, a hang-up, closing the console window).
// The OS layer raises them, from a signal handler or another thread; every wait of the
// platform ends when one is pending, and the run takes it and ends as an abort.
#pragma once

#include <atomic>
#include <cstdint>

namespace flasher {

// Thrown where a pending stop request is taken: the run then ends with "Aborted".
struct StopRequest {};

class StopToken {
 public:
  // Wakes the OS's waits after a request (async-signal-safe, as request() is).
  using Waker = void (*)(void* context) noexcept;

  void set_waker(Waker waker, void* context) noexcept {
    context_ = context;
    waker_.store(waker);
  }

  // Safe in a signal handler: a lock-free counter and the waker.
  void request() noexcept {
    requests_.fetch_add(1);
    if (Waker waker = waker_.load()) waker(context_);
  }

  // A request that nobody has taken yet.
  bool pending() const noexcept { return requests_.load() != taken_.load(); }
  // Whether a stop was ever requested: the run is ending for one.
  bool requested() const noexcept { return requests_.load() != 0; }

  // Takes a pending request and throws StopRequest; does nothing without one.
  void check() {
    const std::uint32_t requests = requests_.load();
    if (requests == taken_.load()) return;
    taken_.store(requests);
    throw StopRequest{};
  }

 private:
  std::atomic<std::uint32_t> requests_{0};
  std::atomic<std::uint32_t> taken_{0};
  std::atomic<Waker> waker_{nullptr};
  void* context_ = nullptr;
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
};

}  // namespace flasher
