#include "frontend/win32/open_dialog.h"

#include <commdlg.h>

#include <vector>

#include "common/win32_text.h"

namespace {

// Room for the chosen path, terminator included.
constexpr DWORD kFileNameRoom = 4096;

}  // namespace

bool OpenDialog::Execute(HWND owner) {
  std::vector<wchar_t> name(kFileNameRoom, L'\0');
  common::to_wide(file_name_).copy(name.data(), name.size() - 1);
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = filter_.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = name.data();
  dialog.nMaxFile = kFileNameRoom;
  // The process's current folder stays where it is: a folder browsed to stays free (a
  // USB stick can be ejected while the window runs).
  dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
  if (!::GetOpenFileNameW(&dialog)) return false;
  file_name_ = common::to_utf8(name.data());
  return true;
}
