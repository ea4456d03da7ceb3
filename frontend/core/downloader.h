// The window's logic: its four settings and its handlers, with the free operations they
// use. No widgets and no OS calls: the window and the OS come in through Window and
// FrontendPlatform.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "frontend/core/frontend_platform.h"

namespace quillon {

inline constexpr const char* kApplicationTitle = "Quillon";
inline constexpr const char* kWindowCaption = "Mx2764 - Downloader";
inline constexpr const char* kAboutText =
    "Mx2764 - Downloader\n"
    "Writes Intel HEX files into microcontrollers\n"
    "The Quillon developers";

// What the window calls the flasher in the temporary folder (and starts, by that path),
// and what the process check looks for: the two differ only in letter case.
inline constexpr const char* kFlasherFile = "flasher.EXE";
inline constexpr const char* kSettingsFile = "flasher.pif";
inline constexpr const char* kHexCopy = "default.hex";
inline constexpr const char* kFlasherProgram = "flasher.exe";

// The button's captions.
inline constexpr const char* kFlashCaption = "Flash";
inline constexpr const char* kFlashingCaption = "Flashing...";
inline constexpr const char* kVerifyingCaption = "Flashing and Verifying...";

// How long one wait for the flasher lasts before the window's events are handled.
inline constexpr std::chrono::milliseconds kWaitStep{50};

// The flasher's parameter text: "-B" baud " -C" digit " -P" default.hex [" -V" default.hex].
std::string flasher_parameters(const std::string& baud_text, const std::string& com_digit,
                               bool verify);

// The text with its ASCII letters upper-cased and nothing else changed: how names are
// compared without regard to case.
std::string ascii_upper(std::string text);

// True when a process's executable, by its file-name part (after the last "\", ":" or "/")
// or as a whole, is `name`, comparing ASCII letters without regard to case.
bool executable_is(const std::string& executable, const std::string& name);

// The text of the application's error box: a period is added unless the text's last
// character is one or sorts before it.
std::string error_box_text(const std::string& text);

// The message when the hex file cannot be copied: the file and the system's reason.
std::string copy_failure_text(const std::string& file, const std::string& reason);

// The user's temporary folder, ending with a separator (asked anew on every call).
std::string TempFolder(FrontendPlatform& platform);
// Writes the embedded file of that type and name to `path`. Throws HandlerError
// ("Resource TESTFILE not found", or that the file cannot be created).
bool SaveResourceToFile(FrontendPlatform& platform, const std::string& type,
                        const std::string& name, const std::string& path);
// True when a running process has the executable `name`.
bool ProcessRunning(FrontendPlatform& platform, const std::string& name);
// Starts the program file `program` with the parameters in the temporary folder and waits
// for its end, handling the window's events every kWaitStep; tells the user when the
// start fails.
void RunAndWait(FrontendPlatform& platform, Window& window, const std::string& program,
                const std::string& parameters);

// Runs a handler; an error that leaves it is shown in the application's error box.
void run_handler(Window& window, const std::function<void()>& handler);

class Downloader {
 public:
  Downloader(FrontendPlatform& platform, Window& window) : platform_(platform), window_(window) {}

  void FormCreate();
  void bandChange(const std::string& text);
  // `selected_index`: the port box's selected item, -1 for none.
  void comChange(int selected_index);
  void browseClick();
  void flashClick();
  void helpclick();

  const std::string& BaudText() const { return baud_text_; }
  const std::string& ComDigit() const { return com_digit_; }
  const std::string& FlasherExePath() const { return flasher_exe_path_; }
  const std::string& FlasherPifPath() const { return flasher_pif_path_; }
  // OpenDialog1's file name: the last file confirmed in it.
  const std::string& OpenDialogFileName() const { return dialog_file_name_; }

 private:
  // Copies the chosen file to the temporary folder as the flasher's hex file; tells the
  // user and returns false when it cannot.
  bool copy_hex_file();
  // Deletes the three files of a run; one that cannot be deleted is left.
  void delete_run_files();

  FrontendPlatform& platform_;
  Window& window_;
  std::string baud_text_;
  std::string com_digit_;
  std::string flasher_exe_path_;
  std::string flasher_pif_path_;
  std::string dialog_file_name_;
};

}  // namespace quillon
