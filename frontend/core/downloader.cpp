#include "frontend/core/downloader.h"

#include <cctype>

#include "flasher/com_ports.h"

namespace quillon {
namespace {

// The text after the last separator of a Windows or POSIX path.
std::string file_name_part(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\:/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Asks for the temporary folder; tells the user and returns false when it cannot be used.
bool temp_folder_usable(FrontendPlatform& platform, Window& window) {
  const TempFolderAnswer folder = platform.temp_folder();
  if (folder.problem.empty()) return true;
  window.message_box(folder.problem);
  return false;
}

}  // namespace

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    // Tested by range rather than with toupper, so the locale has no influence and the bytes of
    // UTF-8 characters stay whole.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Baud "9600", digit "2" and verify on give "-B9600 -C2 -Pdefault.hex -Vdefault.hex". The hex file
// needs no folder in its name because RunAndWait starts the flasher in the temporary folder.
std::string flasher_parameters(const std::string& baud_text, const std::string& com_digit,
                               bool verify) {
  std::string parameters = "-B" + baud_text + " -C" + com_digit + " -P" + kHexCopy;
  if (verify) parameters += std::string(" -V") + kHexCopy;
  return parameters;
}

bool executable_is(const std::string& executable, const std::string& name) {
  const std::string wanted = ascii_upper(name);
  return ascii_upper(file_name_part(executable)) == wanted || ascii_upper(executable) == wanted;
}

std::string error_box_text(const std::string& text) {
  // Compares byte values: '.' is 0x2E, so text ending in ')' or '!' stays as it is, while a letter
  // or '?' gets a period. The cast keeps bytes from 0x80 up from counting as negative where char
  // is signed. Empty text becomes ".".
  if (!text.empty() && static_cast<unsigned char>(text.back()) <= '.') return text;
  return text + ".";
}

std::string copy_failure_text(const std::string& file, const std::string& reason) {
  return "Cannot copy the hex file \"" + file + "\": " + reason;
}

std::string TempFolder(FrontendPlatform& platform) {
  return platform.temp_folder().path;
}

bool SaveResourceToFile(FrontendPlatform& platform, const std::string& type,
                        const std::string& name, const std::string& path) {
  const std::optional<std::string> bytes = platform.embedded_file(type, name);
  if (!bytes) throw HandlerError("Resource " + name + " not found");
  platform.create_file(path, *bytes, type == "EXEFILE");
  return true;
}

bool ProcessRunning(FrontendPlatform& platform, const std::string& name) {
  bool found = false;
  for (const std::string& executable : platform.process_executables()) {
    if (executable_is(executable, name)) found = true;
  }
  return found;
}

// A failed start is shown and then returns normally, so the caller's clean-up still runs. Handling
// events between the waits can enter other handlers while this call is still on the stack.
void RunAndWait(FrontendPlatform& platform, Window& window, const std::string& program,
                const std::string& parameters) {
  std::unique_ptr<RunningProgram> running;
  try {
    running = platform.start_program(program, parameters, TempFolder(platform));
  } catch (const StartFailure& failure) {
    window.message_box(platform.error_text(failure.error_code));
    return;
  }
  while (!running->wait_for_end(kWaitStep)) window.process_pending_events();
}

// Only exceptions derived from std::exception are caught; StartFailure is not one of them and is
// dealt with in RunAndWait.
void run_handler(Window& window, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    window.error_box(error_box_text(error.what()));
  }
}

// These two paths are fixed here, while the hex copy's path is built anew from the temporary
// folder at each use.
void Downloader::FormCreate() {
  flasher_exe_path_ = TempFolder(platform_) + kFlasherFile;
  flasher_pif_path_ = TempFolder(platform_) + kSettingsFile;
}

void Downloader::bandChange(const std::string& text) {
  baud_text_ = text;
  window_.set_last_setting_caption(baud_text_);
}

void Downloader::comChange(int selected_index) {
  // The port box lists COM1 to COM4 in order.
  if (selected_index >= 0 && selected_index < flasher::kComPortCount) {
    com_digit_ = std::to_string(selected_index + 1);
  }
  window_.set_last_setting_caption(com_digit_);
}

void Downloader::browseClick() {
  // A cancelled dialog keeps the file confirmed before, and the box is set to that name again.
  if (std::optional<std::string> confirmed = window_.run_open_dialog()) {
    dialog_file_name_ = *confirmed;
  }
  if (!dialog_file_name_.empty()) window_.set_chosen_file_text(dialog_file_name_);
}

void Downloader::flashClick() {
  if (window_.chosen_file_text().empty()) {
    window_.message_box("File not selected");
    return;
  }
  // The temporary folder must be the user's own before anything is written to it.
  if (!temp_folder_usable(platform_, window_)) return;
  if (!SaveResourceToFile(platform_, "EXEFILE", "TESTFILE", flasher_exe_path_)) return;
  if (!SaveResourceToFile(platform_, "PIFFILE", "TESTFILE2", flasher_pif_path_)) return;
  if (ProcessRunning(platform_, kFlasherProgram)) {
    window_.message_box("Flasher already running");
    return;
  }
  if (!platform_.file_exists(flasher_exe_path_)) {
    window_.message_box("File: flasher error");
    return;
  }
  if (!copy_hex_file()) {
    delete_run_files();
    return;
  }
  const bool verify = window_.verify_ticked();
  window_.set_flash_button_enabled(false);
  window_.set_flash_button_caption(verify ? kVerifyingCaption : kFlashingCaption);
  // The very file written, by its path: no other file answers to it, whatever its case.
  RunAndWait(platform_, window_, flasher_exe_path_,
             flasher_parameters(baud_text_, com_digit_, verify));
  delete_run_files();
  window_.set_flash_button_enabled(true);
  window_.set_flash_button_caption(kFlashCaption);
}

// A copy left by an earlier run (of a window that was ended before its clean-up) goes
// first: whatever the copy does, the flasher never finds an older file under this name.
bool Downloader::copy_hex_file() {
  const std::string hex_copy = TempFolder(platform_) + kHexCopy;
  platform_.delete_file(hex_copy);
  // The source is the name kept from the dialog, not the box's text; browseClick fills the box
  // from it.
  const int error = platform_.copy_file(dialog_file_name_, hex_copy);
  if (error == 0) return true;
  window_.message_box(copy_failure_text(dialog_file_name_, platform_.error_text(error)));
  return false;
}

void Downloader::delete_run_files() {
  platform_.delete_file(flasher_exe_path_);
  platform_.delete_file(flasher_pif_path_);
  platform_.delete_file(TempFolder(platform_) + kHexCopy);
}

void Downloader::helpclick() {
  window_.message_box(kAboutText);
}

}  // namespace quillon
