#include "flasher/platform/win32_console.h"

#include <deque>
#include <mutex>
#include <thread>

#include "common/win32_text.h"
#include "flasher/platform/win32_stop.h"

namespace flasher {
namespace {

// Keys that only change what other keys mean, or a lock: alone they are no key press,
// as a terminal sends nothing for them.
bool is_modifier(WORD virtual_key) {
  switch (virtual_key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return true;
    default:
      return false;
  }
}

// Every key pressed counts, arrows and function keys too (which type no character).
bool is_key(const INPUT_RECORD& record) {
  return record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
         !is_modifier(record.Event.KeyEvent.wVirtualKeyCode);
}

}  // namespace

// The reading thread blocks in ReadFile, which nothing ends portably, so it is left
// running when the console goes; it shares this state with it.
class Win32Console::PipeReader {
 public:
  explicit PipeReader(HANDLE pipe)
      : pipe_(pipe), arrived_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeReader() { ::CloseHandle(arrived_); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  static void start(const std::shared_ptr<PipeReader>& reader) {
    std::thread([reader] { reader->read_all(); }).detach();
  }

  // Set while a byte or the end is waiting to be taken.
  HANDLE arrived() const { return arrived_; }

  // The next byte, -1 for none yet; `ended` once none will ever come.
  int take(bool& ended) {
    std::lock_guard lock(mutex_);
    ended = bytes_.empty() && ended_;
    if (bytes_.empty()) {
      if (!ended_) ::ResetEvent(arrived_);
      return -1;
    }
    const int byte = bytes_.front();
    bytes_.pop_front();
    return byte;
  }

 private:
  void read_all() {
    for (;;) {
      unsigned char byte = 0;
      DWORD read = 0;
      const bool ok = ::ReadFile(pipe_, &byte, 1, &read, nullptr) && read == 1;
      std::lock_guard lock(mutex_);
      if (ok) {
        bytes_.push_back(byte);
      } else {
        ended_ = true;
      }
      ::SetEvent(arrived_);
      if (!ok) return;
    }
  }

  HANDLE pipe_;
  HANDLE arrived_;
  std::mutex mutex_;
  std::deque<unsigned char> bytes_;
  bool ended_ = false;
};

Win32Console::Win32Console(const StopToken& stop)
    : stop_(stop),
      input_(::GetStdHandle(STD_INPUT_HANDLE)),
      output_(::GetStdHandle(STD_OUTPUT_HANDLE)),
      kind_(kind_of(input_)) {
  if (kind_ == Input::Pipe) {
    pipe_ = std::make_shared<PipeReader>(input_);
    PipeReader::start(pipe_);
  }
}

Win32Console::~Win32Console() = default;

Win32Console::Input Win32Console::kind_of(HANDLE input) {
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return Input::None;
  DWORD mode = 0;
  if (::GetConsoleMode(input, &mode)) return Input::Console;
  switch (::GetFileType(input)) {
    case FILE_TYPE_PIPE:
      return Input::Pipe;
    case FILE_TYPE_DISK:
    case FILE_TYPE_CHAR:
      return Input::File;
    default:
      return Input::None;
  }
}

// The program's texts are UTF-8. A console gets them in wide characters, which it shows
// whatever its code page; a pipe or file gets them in the console's code page, as
// programs of the console read them. A character cut short waits for its other bytes.
void Win32Console::write(std::string_view text) {
  unfinished_.append(text);
  const std::size_t whole = common::whole_utf8_prefix(unfinished_);
  const std::string ready = unfinished_.substr(0, whole);
  unfinished_.erase(0, whole);
  if (ready.empty()) return;
  if (is_terminal()) {
    write_console(common::to_wide(ready));
  } else {
    write_bytes(common::to_code_page(ready, output_code_page()));
  }
}

bool Win32Console::is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(output_, &mode) != 0;
}

UINT Win32Console::output_code_page() {
  const UINT code_page = ::GetConsoleOutputCP();
  return code_page != 0 ? code_page : ::GetOEMCP();
}

void Win32Console::write_console(std::wstring_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteConsoleW(output_, text.data(), static_cast<DWORD>(text.size()), &written,
                         nullptr) ||
        written == 0) {
      return;  // the console has gone
    }
    text.remove_prefix(written);
  }
}

void Win32Console::write_bytes(std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(output_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;  // nobody is reading
    }
    text.remove_prefix(written);
  }
}

bool Win32Console::key_pressed() {
  if (next_key_ >= 0) return true;
  switch (kind_) {
    case Input::Console:
      return look_for_console_key();
    case Input::Pipe:
    case Input::File:
      return look_for_byte();
    case Input::None:
      return false;
  }
  return false;
}

int Win32Console::read_key() {
  while (!key_pressed()) {
    if (kind_ == Input::None) return -1;
    // A console's input handle is signalled while it holds events; a disk file never
    // gets here (it has a byte or has ended).
    const HANDLE wait_on[] = {kind_ == Input::Pipe ? pipe_->arrived() : input_};
    if (wait_handles(wait_on, 1, kNoTimeout, stop_) == WaitResult::Stopped) return -1;
  }
  const int key = next_key_;
  next_key_ = -1;
  return key;
}

// Takes the console's waiting events up to the first key; mouse, focus and key-up
// events are dropped on the way.
bool Win32Console::look_for_console_key() {
  DWORD waiting = 0;
  while (::GetNumberOfConsoleInputEvents(input_, &waiting) && waiting > 0) {
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!::ReadConsoleInputA(input_, &record, 1, &read) || read == 0) break;
    if (is_key(record)) {
      // A key without a character reads as 0.
      next_key_ = static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
      return true;
    }
  }
  return false;
}

bool Win32Console::look_for_byte() {
  if (kind_ == Input::Pipe) {
    bool ended = false;
    next_key_ = pipe_->take(ended);
    if (ended) kind_ = Input::None;  // the writer has gone
    return next_key_ >= 0;
  }
  unsigned char byte = 0;
  DWORD read = 0;
  if (!::ReadFile(input_, &byte, 1, &read, nullptr) || read == 0) {
    kind_ = Input::None;
    return false;
  }
  next_key_ = byte;
  return true;
}

bool Win32Console::alone_on_console() {
  if (kind_ != Input::Console) return false;
  DWORD processes[2] = {};
  return ::GetConsoleProcessList(processes, 2) == 1;
}

void Win32Console::forget_keys() {
  next_key_ = -1;
  if (kind_ == Input::Console) ::FlushConsoleInputBuffer(input_);
}

}  // namespace flasher
