// What the window's logic asks of the OS and of the window itself: two small interfaces,
// so that the same logic drives the Qt window on Linux and a Win32 window on Windows,
// and runs in tests against fakes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon {

// An error that ends an event handler and is shown in the application's error box
// (a file that cannot be created, an embedded file that is missing).
class HandlerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's temporary folder for the flasher's files: the path always (ending with a
// separator), and why it cannot be used, when it cannot.
struct TempFolderAnswer {
  std::string path;
  std::string problem;  // empty: the folder is there and safe to use
};

// The error code of a copy from something that is no regular file (a FIFO, a device):
// its read could wait for ever or never end, so it is not read at all. error_text tells
// it as kNotARegularFileText.
inline constexpr int kNotARegularFile = -1;
inline constexpr const char* kNotARegularFileText = "Not a regular file";

// A started program; the front end only learns when it has ended.
class RunningProgram {
 public:
  virtual ~RunningProgram() = default;
  // Waits up to `timeout` for the program to end; true once it has ended, and also when
  // the wait cannot be performed (the program can no longer be waited for).
  virtual bool wait_for_end(std::chrono::milliseconds timeout) = 0;
};

// A start that failed, with the system's error code.
struct StartFailure {
  int error_code;
};

class FrontendPlatform {
 public:
  virtual ~FrontendPlatform() = default;

  // Asked anew on every call.
  virtual TempFolderAnswer temp_folder() = 0;
  // The bytes of the file embedded under this type and name; nullopt when there is none.
  virtual std::optional<std::string> embedded_file(const std::string& type,
                                                   const std::string& name) = 0;
  // Creates the file, replacing one of that name, with these bytes; `program` makes it a
  // file that can be run. Throws HandlerError naming the path and the system's reason.
  virtual void create_file(const std::string& path, const std::string& bytes, bool program) = 0;
  // True for an existing file that is not a folder.
  virtual bool file_exists(const std::string& path) = 0;
  // Copies the regular file `from` to `to`, replacing a file of that name: 0, or the
  // system's error code (error_text tells it) when the copy failed, kNotARegularFile for a
  // `from` of another kind. It never waits for a writer or a device.
  virtual int copy_file(const std::string& from, const std::string& to) = 0;
  virtual bool delete_file(const std::string& path) = 0;
  // The executable file of every running process, as full a path as the OS tells.
  virtual std::vector<std::string> process_executables() = 0;
  // Starts the program file `program` with the parameter text in the working folder
  // `folder`. The window gives the full path of the file it has written: no search, and
  // no file under that name in another letter case, answers to it. Throws StartFailure.
  virtual std::unique_ptr<RunningProgram> start_program(const std::string& program,
                                                        const std::string& parameters,
                                                        const std::string& folder) = 0;
  // The system's text for an error code (kNotARegularFile included).
  virtual std::string error_text(int error_code) = 0;
  // COM1 to COM4 (kComPortCount), in order, as the flasher's COM map tells them: each
  // the device it will open ("COM1 = /dev/ttyACM0 (Arduino Uno)") or why there is none
  // ("COM3: no such port"). The map is read anew on every call, once for all of them.
  virtual std::vector<std::string> port_lines() = 0;
};

// The window's controls and boxes, as the handlers use them.
class Window {
 public:
  virtual ~Window() = default;

  // The chosen hex file's box (Edit1).
  virtual std::string chosen_file_text() = 0;
  virtual void set_chosen_file_text(const std::string& text) = 0;
  // "Verify Programing" (CheckBox1).
  virtual bool verify_ticked() = 0;
  // The hidden label that holds the setting a box has just changed (Label2).
  virtual void set_last_setting_caption(const std::string& caption) = 0;
  // The Flash button (Button2).
  virtual void set_flash_button_enabled(bool enabled) = 0;
  virtual void set_flash_button_caption(const std::string& caption) = 0;

  // OpenDialog1, modal: the file confirmed in it, nullopt when it was cancelled.
  virtual std::optional<std::string> run_open_dialog() = 0;
  // A modal box captioned "Quillon" with the text and one "OK" button.
  virtual void message_box(const std::string& text) = 0;
  // The application's error box: the same with an error icon.
  virtual void error_box(const std::string& text) = 0;
  // Handles every window event that is waiting, and returns.
  virtual void process_pending_events() = 0;
};

}  // namespace quillon
