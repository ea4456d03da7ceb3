// The console on Windows: stdout written at once (in wide characters to a console, in
// the console's code page to a pipe or file), keys from the console's input (or bytes
// from redirected input). Ctrl-C stays a stop request (the console's
// processed input is left on).
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "flasher/platform/console.h"
#include "flasher/platform/stop.h"

namespace flasher {

// Text is UTF-8 (see write).
class Win32Console final : public Console {
 public:
  explicit Win32Console(const StopToken& stop);
  ~Win32Console() override;
  Win32Console(const Win32Console&) = delete;
  Win32Console& operator=(const Win32Console&) = delete;

  void write(std::string_view text) override;
  // A key typed into the console (any key but Shift, Ctrl, Alt, the Windows keys and the
  // locks alone; one without a character, an arrow or F1 say, reads as 0), or a byte
  // from a pipe or file. At end of input no key ever comes again: key_pressed stays
  // false and read_key returns -1.
  bool key_pressed() override;
  // Also -1 when a stop was requested while waiting (the request stays for the run).
  int read_key() override;
  // A console; not a pipe or a file.
  bool is_terminal() override;

  // True when the program's input is a console that no other program uses: the console
  // window was made for this program (started from the desktop or by another program,
  // not from a command prompt) and closes when it ends.
  bool alone_on_console();
  // Drops keys typed so far.
  void forget_keys();

 private:
  enum class Input { Console, Pipe, File, None };

  // Reads a pipe on a thread of its own: only a read tells whether a pipe has data
  // everywhere (Wine cannot peek into one), and a read waits.
  class PipeReader;

  static Input kind_of(HANDLE input);
  // The code page of text for the console (its own, or the system's OEM code page).
  static UINT output_code_page();
  void write_console(std::wstring_view text);
  void write_bytes(std::string_view text);
  bool look_for_console_key();
  bool look_for_byte();

  const StopToken& stop_;
  HANDLE input_;
  HANDLE output_;
  Input kind_;
  std::shared_ptr<PipeReader> pipe_;
  int next_key_ = -1;
  // The first bytes of a UTF-8 character whose other bytes are still to be written.
  std::string unfinished_;
};

}  // namespace flasher
