// A fake OS and a fake window for the window's logic: every call lands in one log, in
// order, so that tests see what happened and when.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flasher/com_ports.h"
#include "frontend/core/frontend_platform.h"

namespace quillon::testing {

using Log = std::vector<std::string>;

// A program whose end is set by the number of waits, not by time, so tests of a run neither sleep
// nor depend on the machine's speed.
class FakeProgram : public RunningProgram {
 public:
  FakeProgram(Log& log, int waits_until_end) : log_(log), waits_left_(waits_until_end) {}
  bool wait_for_end(std::chrono::milliseconds timeout) override {
    log_.push_back("wait " + std::to_string(timeout.count()));
    // Counts down before comparing: a count of 3 answers false, false, true. Counts of 1 and 0
    // both end at the first wait, and later waits keep answering true.
    return --waits_left_ <= 0;
  }

 private:
  // Refers to the test's log, which must outlive the program.
  Log& log_;
  int waits_left_;
};

class FakePlatform : public FrontendPlatform {
 public:
  explicit FakePlatform(Log& log) : log_(log) {}

  // Must end with a slash, because file names are appended to it directly.
  std::string folder = "/T/";
  // Empty when the folder can be used; otherwise the text that the run shows in a message box.
  std::string folder_problem;
  // Keyed by type and name joined with a slash. Erasing an entry makes that file count as not
  // embedded.
  std::map<std::string, std::string> embedded = {{"EXEFILE/TESTFILE", "flasher bytes"},
                                                 {"PIFFILE/TESTFILE2", "settings bytes"}};
  std::set<std::string> refuse_create;  // paths that cannot be created
  std::set<std::string> files;          // what exists
  std::set<std::string> vanishing;      // paths that are gone right after they are written
  // Neither of these is named flasher.exe, so a run passes the process check unless a test adds
  // one.
  std::vector<std::string> processes = {"/usr/bin/bash", "C:\\WINDOWS\\explorer.exe"};
  int copy_error = 0;   // nonzero: the copy fails with this code
  int start_error = 0;  // nonzero: the start fails with this code
  int waits_until_end = 3;

  TempFolderAnswer temp_folder() override { return {folder, folder_problem}; }
  std::optional<std::string> embedded_file(const std::string& type,
                                           const std::string& name) override {
    const auto found = embedded.find(type + "/" + name);
    if (found == embedded.end()) return std::nullopt;
    return found->second;
  }
  void create_file(const std::string& path, const std::string& bytes, bool program) override {
    if (refuse_create.count(path)) throw HandlerError("Cannot create file " + path + ". Busy");
    log_.push_back("create " + path + (program ? " (program)" : "") + ": " + bytes);
    if (!vanishing.count(path)) files.insert(path);
  }
  bool file_exists(const std::string& path) override {
    log_.push_back("exists " + path);
    return files.count(path) != 0;
  }
  int copy_file(const std::string& from, const std::string& to) override {
    log_.push_back("copy " + from + " " + to);
    if (copy_error != 0) return copy_error;  // the target stays as it was
    files.insert(to);
    return 0;
  }
  bool delete_file(const std::string& path) override {
    log_.push_back("delete " + path);
    return files.erase(path) != 0;
  }
  std::vector<std::string> port_lines() override {
    std::vector<std::string> lines;
    for (const std::string_view name : flasher::kComNames) {
      lines.push_back(std::string(name) + ": fake");
    }
    return lines;
  }
  std::vector<std::string> process_executables() override {
    log_.push_back("processes");
    return processes;
  }
  std::unique_ptr<RunningProgram> start_program(const std::string& program,
                                                const std::string& parameters,
                                                const std::string& folder) override {
    log_.push_back("start " + program + " [" + parameters + "] in " + folder);
    if (start_error != 0) throw StartFailure{start_error};
    return std::make_unique<FakeProgram>(log_, waits_until_end);
  }
  std::string error_text(int error_code) override {
    return "system error " + std::to_string(error_code);
  }

 private:
  Log& log_;
};

// Logs button changes, dialogs, boxes and event processing. Changes to the file box and the label
// are only stored, so tests read those fields directly.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(Log& log) : log_(log) {}

  std::string edit1;
  bool checkbox1 = false;
  std::string label2;
  bool button2_enabled = true;
  std::string button2_caption = "Flash";
  std::vector<std::optional<std::string>> dialog_answers;  // one per dialog shown

  std::string chosen_file_text() override { return edit1; }
  void set_chosen_file_text(const std::string& text) override { edit1 = text; }
  bool verify_ticked() override { return checkbox1; }
  void set_last_setting_caption(const std::string& caption) override { label2 = caption; }
  void set_flash_button_enabled(bool enabled) override {
    button2_enabled = enabled;
    log_.push_back(enabled ? "enable" : "disable");
  }
  void set_flash_button_caption(const std::string& caption) override {
    button2_caption = caption;
    log_.push_back("caption " + caption);
  }
  std::optional<std::string> run_open_dialog() override {
    log_.push_back("dialog");
    if (dialog_answers.empty()) return std::nullopt;
    // Copied before the erase, which destroys the queue's first element.
    std::optional<std::string> answer = dialog_answers.front();
    dialog_answers.erase(dialog_answers.begin());
    return answer;
  }
  void message_box(const std::string& text) override { log_.push_back("message " + text); }
  void error_box(const std::string& text) override { log_.push_back("error " + text); }
  void process_pending_events() override { log_.push_back("events"); }

 private:
  Log& log_;
};

}  // namespace quillon::testing
