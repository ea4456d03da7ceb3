// OpenDialog1 of the Win32 window: the system's modal file-open dialog, which remembers
// the last file name confirmed in it.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

class OpenDialog {
 public:
  // `filter`: pairs of description and pattern, each ended by a NUL (the string's own
  // terminator ends the list).
  explicit OpenDialog(std::wstring filter) : filter_(std::move(filter)) {}

  // Shows the dialog, owned by `owner`, starting from the last confirmed name; true when
  // the user confirmed a file, which is then FileName(). A cancel keeps the name.
  bool Execute(HWND owner);
  // UTF-8.
  const std::string& FileName() const { return file_name_; }

 private:
  std::wstring filter_;
  std::string file_name_;
};
