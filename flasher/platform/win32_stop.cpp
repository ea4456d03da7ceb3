#include "flasher/platform/win32_stop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>

namespace flasher {
namespace {

// Requests the run may leave unanswered before the last resort.
constexpr std::uint32_t kRequestsBeforeLastResort = 2;
// How long the handler holds the system's end of the process off after the console
// window was closed: long enough for the leave sequence (the system waits 5 s at most).
constexpr DWORD kCloseGraceMs = 4500;

// Set by the token's waker; made once per process and kept for its lifetime.
std::atomic<HANDLE> g_wake_event{nullptr};
std::atomic<StopToken*> g_handler_token{nullptr};
std::atomic<std::uint32_t> g_request_count{0};

HANDLE wake_event() {
  HANDLE event = g_wake_event.load();
  if (event != nullptr) return event;
  HANDLE made = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (made == nullptr) std::abort();
  if (!g_wake_event.compare_exchange_strong(event, made)) {
    ::CloseHandle(made);
    return event;
  }
  return made;
}

extern "C" void wake_waits(void*) noexcept {
  ::SetEvent(g_wake_event.load());
}

BOOL WINAPI on_console_event(DWORD event) {
  StopToken* token = g_handler_token.load();
  if (token == nullptr) return FALSE;
  token->request();
  if (g_request_count.fetch_add(1) + 1 > kRequestsBeforeLastResort) ::ExitProcess(2);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning lets the system end the process at once; the run ends it first.
    ::Sleep(kCloseGraceMs);
  }
  return TRUE;
}

Micros monotonic_now() {
  return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

// Milliseconds until `end`, rounded up, for the wait functions.
DWORD millis_until(Micros end) {
  if (end == Micros::max()) return INFINITE;
  const Micros rest = std::max(end - monotonic_now(), Micros::zero());
  const auto ms = (rest.count() + 999) / 1000;
  return static_cast<DWORD>(std::min<std::int64_t>(ms, INFINITE - 1));
}

}  // namespace

void connect_waits(StopToken& token) {
  wake_event();
  token.set_waker(wake_waits, nullptr);
}

void install_stop_handler(StopToken& token) {
  connect_waits(token);
  g_request_count.store(0);
  g_handler_token.store(&token);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void remove_stop_handler() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  g_handler_token.store(nullptr);
}

WaitResult wait_handles(const HANDLE* handles, DWORD count, Micros timeout, const StopToken& stop,
                        DWORD* which) {
  constexpr DWORD kMostHandles = 7;
  std::array<HANDLE, kMostHandles + 1> all{};
  count = std::min(count, kMostHandles);
  std::copy(handles, handles + count, all.begin());
  all[count] = wake_event();
  const Micros end = timeout < Micros::zero() ? Micros::max() : monotonic_now() + timeout;
  for (;;) {
    // Reset before the look: a request after it sets the event again.
    ::ResetEvent(all[count]);
    if (stop.pending()) return WaitResult::Stopped;
    const DWORD result = ::WaitForMultipleObjects(count + 1, all.data(), FALSE, millis_until(end));
    if (result < WAIT_OBJECT_0 + count) {
      if (which != nullptr) *which = result - WAIT_OBJECT_0;
      return WaitResult::Signalled;
    }
    if (result == WAIT_OBJECT_0 + count) continue;  // look at the token again
    if (result == WAIT_TIMEOUT && monotonic_now() >= end) return WaitResult::TimedOut;
    if (result == WAIT_FAILED) return stop.pending() ? WaitResult::Stopped : WaitResult::TimedOut;
  }
}

}  // namespace flasher
