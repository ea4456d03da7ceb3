#include "flasher/platform/win32_host.h"

#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <vector>

#include "common/win32_text.h"
#include "flasher/platform/host.h"
#include "flasher/platform/win32_clock.h"
#include "flasher/platform/win32_com_map.h"
#include "flasher/platform/win32_console.h"
#include "flasher/platform/win32_input_file.h"
#include "flasher/platform/win32_serial_port.h"
#include "flasher/platform/win32_stop.h"

namespace flasher {

std::string own_program_path(const std::string& argv0) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return argv0;
    // A name cut short is reported with the full buffer size, so a length of 260 in 260 characters
    // means another try with 520.
    if (length < buffer.size()) return common::to_utf8(std::wstring_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);  // the name was cut short
  }
}

std::vector<std::string> command_line_words(const std::vector<std::string>& fallback) {
  int count = 0;
  // The pointers and the words share one block, which a single LocalFree gives back.
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return fallback;
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(common::to_utf8(words[i]));
  ::LocalFree(words);
  return result;
}

namespace {

const char* const kCloseHint = "\nPress any key to close this window.";

class Win32Host final : public Host {
 public:
  explicit Win32Host(std::string argv0) : argv0_(std::move(argv0)), clock_(stop_), console_(stop_) {
    // Comes after the members are built and is undone before they are destroyed, so the token
    // outlives its use by the handler.
    install_stop_handler(stop_);
  }
  ~Win32Host() override { remove_stop_handler(); }

  Clock& clock() override { return clock_; }
  Console& console() override { return console_; }
  StopToken& stop() override { return stop_; }

  std::unique_ptr<SerialPort> open_serial_port(int com_number) override {
    const ComMap map = win32_com_map();
    return Win32SerialPort::open(com_device(com_number, map), map.present(com_number), clock_,
                                 stop_);
  }
  std::unique_ptr<InputFile> open_file(const std::string& name) override {
    return open_input_file(name, stop_);
  }
  std::string program_path() override { return own_program_path(argv0_); }
  std::string com_map() override { return win32_com_map().listing(); }
  std::vector<std::string> arguments(int argc, char** argv) override {
    return command_line_words(std::vector<std::string>(argv, argv + argc));
  }

  // A console window made for the flasher alone closes the moment it ends: keep the
  // last output up until a key (or the window's close button). Not after a stop request:
  // the user asked for the end.
  void keep_console_open() override {
    // requested() rather than pending(): a stop that check() has already taken must count too.
    if (stop_.requested() || !console_.alone_on_console()) return;
    // Otherwise a key typed during the run would close the window at once.
    console_.forget_keys();
    console_.write(kCloseHint);
    // Which key it was does not matter; a stop request or the end of input ends the wait too.
    console_.read_key();
  }

 private:
  std::string argv0_;
  // Declared before the clock and the console, which keep references to it: members are built in
  // this order and destroyed in reverse.
  StopToken stop_;
  Win32Clock clock_;
  Win32Console console_;
};

}  // namespace

std::unique_ptr<Host> make_host(const char* argv0) {
  // A std::string must not be made from a null pointer, so a missing name becomes an empty one.
  return std::make_unique<Win32Host>(argv0 != nullptr ? argv0 : "");
}

}  // namespace flasher
