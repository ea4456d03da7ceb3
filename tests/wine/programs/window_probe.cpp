// Looks at a top-level window of another program from the outside, for the Wine tests.
//
// usage: window_probe TITLE             prints the window and its controls as JSON
//        window_probe TITLE close       asks the window to close (WM_CLOSE)
//        window_probe TITLE size W H    gives the window's client area that size
//        window_probe TITLE ok N        posts the dialog key's command (IDOK) naming
//                                       the control at z-order place N, as Return does
//        window_probe TITLE click N     posts the click command (BN_CLICKED) of the
//                                       control at z-order place N
//        window_probe TITLE folder      prints the current folder of the window's process
//        window_probe TITLE tips N      opens and closes the list of the combo box at
//                                       z-order place N, then prints the texts of the
//                                       tooltips the window owns, as a JSON list
//
// The report: {"caption", "client": [w, h], "frame": {"sizing", "system_menu",
// "minimize", "maximize"}, "focus": the z-order place of the control that has the
// keyboard (-1 for none), "controls": [...]} with the controls in z-order, each
// {"class", "text", "rect": [left, top, width, height] in the client area, "visible",
// "enabled", "tab_stop"} and, by kind, "checked" (check boxes), "drop_down" (an editable
// combo box), "items", "selected", "item_height", "field_height" and "dropped" (its list
// is shown; combo boxes).
// Exit code 0, 1 when no window has that title, 2 for a wrong command line.
#include <windows.h>
// After windows.h:
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/json_text.h"

namespace {

using test_support::json_bool;
using test_support::json_text;

// Answers from another program's window come through messages; none may hang the probe.
constexpr UINT kAnswerMs = 5000;

LRESULT ask(HWND window, UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
  DWORD_PTR result = 0;
  if (!::SendMessageTimeoutA(window, message, wparam, lparam, SMTO_ABORTIFHUNG, kAnswerMs,
                             &result)) {
    return -1;
  }
  return static_cast<LRESULT>(result);
}

std::string window_text(HWND window) {
  const LRESULT length = ask(window, WM_GETTEXTLENGTH);
  if (length <= 0) return "";
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  const LRESULT copied = ask(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]));
  text.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
  return text;
}

std::string class_name(HWND window) {
  char name[256] = {};
  ::GetClassNameA(window, name, sizeof name);
  return name;
}

bool has_style(HWND window, DWORD style) {
  return (static_cast<DWORD>(::GetWindowLongPtrA(window, GWL_STYLE)) & style) == style;
}

// An item's text, asked for in wide characters: the narrow form of the message does not
// come back narrow from another process under Wine.
std::string item_text(HWND combo, LRESULT item) {
  const LRESULT length = ask(combo, CB_GETLBTEXTLEN, item);
  std::wstring wide(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, L'\0');
  DWORD_PTR copied = 0;
  if (!::SendMessageTimeoutW(combo, CB_GETLBTEXT, item, reinterpret_cast<LPARAM>(&wide[0]),
                             SMTO_ABORTIFHUNG, kAnswerMs, &copied) ||
      static_cast<LRESULT>(copied) < 0) {
    return "";
  }
  std::string text;
  for (std::size_t i = 0; i < static_cast<std::size_t>(copied); ++i) {
    text += wide[i] < 0x80 ? static_cast<char>(wide[i]) : '?';
  }
  return text;
}

std::string combo_fields(HWND combo) {
  std::string items;
  const LRESULT count = ask(combo, CB_GETCOUNT);
  for (LRESULT i = 0; i < count; ++i) {
    items += (i == 0 ? "" : ", ") + json_text(item_text(combo, i));
  }
  const DWORD kind = static_cast<DWORD>(::GetWindowLongPtrA(combo, GWL_STYLE)) & 3;
  return ", \"drop_down\": " + json_bool(kind == CBS_DROPDOWN) + ", \"items\": [" + items +
         "], \"selected\": " + std::to_string(ask(combo, CB_GETCURSEL)) +
         ", \"item_height\": " + std::to_string(ask(combo, CB_GETITEMHEIGHT, 0)) +
         ", \"field_height\": " + std::to_string(ask(combo, CB_GETITEMHEIGHT, -1)) +
         ", \"dropped\": " + json_bool(ask(combo, CB_GETDROPPEDSTATE) == TRUE);
}

std::string control_report(HWND form, HWND control) {
  RECT rect{};
  ::GetWindowRect(control, &rect);
  ::MapWindowPoints(HWND_DESKTOP, form, reinterpret_cast<POINT*>(&rect), 2);
  const std::string kind = class_name(control);
  std::string report =
      "{\"class\": " + json_text(kind) + ", \"text\": " + json_text(window_text(control)) +
      ", \"rect\": [" + std::to_string(rect.left) + ", " + std::to_string(rect.top) + ", " +
      std::to_string(rect.right - rect.left) + ", " + std::to_string(rect.bottom - rect.top) + "]" +
      ", \"visible\": " + json_bool(has_style(control, WS_VISIBLE)) +
      ", \"enabled\": " + json_bool(!has_style(control, WS_DISABLED)) +
      ", \"tab_stop\": " + json_bool(has_style(control, WS_TABSTOP));
  const DWORD button_kind = static_cast<DWORD>(::GetWindowLongPtrA(control, GWL_STYLE)) & 0xF;
  if (kind == "Button" && button_kind == BS_AUTOCHECKBOX) {
    report += ", \"checked\": " + json_bool(ask(control, BM_GETCHECK) == BST_CHECKED);
  }
  if (kind == "ComboBox") report += combo_fields(control);
  return report + "}";
}

// The window that has the keyboard in the thread of `form`: another thread's focus is
// only told by the thread's GUI information.
HWND keyboard_focus(HWND form) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(form, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

// The control at z-order place `index`, null when there is none.
HWND child_at(HWND form, int index) {
  HWND child = ::GetWindow(form, GW_CHILD);
  for (int i = 0; child != nullptr && i < index; ++i) child = ::GetWindow(child, GW_HWNDNEXT);
  return index >= 0 ? child : nullptr;
}

void print_report(HWND form) {
  RECT client{};
  ::GetClientRect(form, &client);
  const HWND focus = keyboard_focus(form);
  std::string controls;
  int focus_index = -1;
  int index = 0;
  for (HWND child = ::GetWindow(form, GW_CHILD); child != nullptr;
       child = ::GetWindow(child, GW_HWNDNEXT), ++index) {
    controls += (controls.empty() ? "\n  " : ",\n  ") + control_report(form, child);
    // A combo box's field is a window inside the box.
    if (focus != nullptr && (focus == child || ::IsChild(child, focus))) focus_index = index;
  }
  std::printf(
      "{\"caption\": %s, \"client\": [%ld, %ld],\n \"frame\": {\"sizing\": %s, "
      "\"system_menu\": %s, \"minimize\": %s, \"maximize\": %s},\n \"focus\": %d,\n"
      " \"controls\": [%s]}\n",
      json_text(window_text(form)).c_str(), client.right, client.bottom,
      json_bool(has_style(form, WS_THICKFRAME)).c_str(),
      json_bool(has_style(form, WS_SYSMENU)).c_str(),
      json_bool(has_style(form, WS_MINIMIZEBOX)).c_str(),
      json_bool(has_style(form, WS_MAXIMIZEBOX)).c_str(), focus_index, controls.c_str());
}

// Posts a command naming the control at place `index`: IDOK as a dialog key sends it,
// or the control's own click.
bool post_command(HWND form, int index, bool dialog_key) {
  const HWND control = child_at(form, index);
  if (control == nullptr) return false;
  const int id = dialog_key ? IDOK : ::GetDlgCtrlID(control);
  return ::PostMessageA(form, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                        reinterpret_cast<LPARAM>(control)) != 0;
}

// The frame around the client area, from the window's and the client area's sizes.
bool set_client_size(HWND form, int width, int height) {
  RECT outer{};
  RECT client{};
  ::GetWindowRect(form, &outer);
  ::GetClientRect(form, &client);
  const int frame_width = (outer.right - outer.left) - client.right;
  const int frame_height = (outer.bottom - outer.top) - client.bottom;
  return ::SetWindowPos(form, nullptr, 0, 0, width + frame_width, height + frame_height,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE) != 0;
}

// The current folder of another process, from its process parameters (x86-64 layout:
// the parameters' address at 0x20 of the process environment block, the folder's
// counted text at 0x38 of the parameters).
bool print_current_folder(HWND form) {
  struct BasicInformation {
    LONG_PTR exit_status;
    void* environment_block;
    ULONG_PTR rest[4];
  };
  struct CountedText {
    USHORT length;
    USHORT room;
    wchar_t* buffer;
  };
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  const auto function = reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess"));
  const auto query = reinterpret_cast<Query>(function);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(form, &pid);
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr || query == nullptr) return false;
  BasicInformation basic{};
  char* parameters = nullptr;
  CountedText folder{};
  bool read = query(process, 0, &basic, sizeof basic, nullptr) == 0 &&
              ::ReadProcessMemory(process, static_cast<char*>(basic.environment_block) + 0x20,
                                  &parameters, sizeof parameters, nullptr) &&
              ::ReadProcessMemory(process, parameters + 0x38, &folder, sizeof folder, nullptr);
  std::wstring text(folder.length / sizeof(wchar_t), L'\0');
  read = read && ::ReadProcessMemory(process, folder.buffer, text.data(), folder.length, nullptr);
  ::CloseHandle(process);
  if (!read) return false;
  char utf8[4 * MAX_PATH] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
  std::printf("%s\n", utf8);
  return true;
}

// The tooltip controls that `form` owns.
std::vector<HWND> owned_tooltips(HWND form) {
  struct Search {
    HWND form;
    std::vector<HWND> found;
  } search{form, {}};
  ::EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        if (::GetWindow(window, GW_OWNER) == s->form && class_name(window) == TOOLTIPS_CLASSA) {
          s->found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The text of each tool of a tooltip control in another process: the tool's description
// and its text buffer must lie in that process, so they are made and read there.
bool tool_texts(HWND tooltip, std::vector<std::string>& texts) {
  constexpr SIZE_T kTextRoom = 512;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(tooltip, &pid);
  const HANDLE process =
      ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (process == nullptr) return false;
  auto* remote = static_cast<char*>(
      ::VirtualAllocEx(process, nullptr, sizeof(TTTOOLINFOW) + kTextRoom * sizeof(wchar_t),
                       MEM_COMMIT, PAGE_READWRITE));
  bool read = remote != nullptr;
  const LRESULT count = read ? ask(tooltip, TTM_GETTOOLCOUNT) : 0;
  for (LRESULT i = 0; read && i < count; ++i) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.lpszText = reinterpret_cast<wchar_t*>(remote + sizeof tool);
    std::wstring wide(kTextRoom, L'\0');
    read = ::WriteProcessMemory(process, remote, &tool, sizeof tool, nullptr) &&
           ::WriteProcessMemory(process, remote + sizeof tool, wide.data(), sizeof(wchar_t),
                                nullptr) &&
           ask(tooltip, TTM_ENUMTOOLSW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remote)) ==
               TRUE &&
           ::ReadProcessMemory(process, remote + sizeof tool, wide.data(),
                               (kTextRoom - 1) * sizeof(wchar_t), nullptr);
    std::string text;
    for (std::size_t c = 0; c < wide.size() && wide[c] != L'\0'; ++c) {
      text += wide[c] < 0x80 ? static_cast<char>(wide[c]) : '?';
    }
    texts.push_back(text);
  }
  if (remote != nullptr) ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  ::CloseHandle(process);
  return read;
}

// Opens and closes the list of the combo box at place `index` (the window hears that its
// list opens), then prints the texts of the window's tooltips.
bool print_tooltips(HWND form, int index) {
  const HWND combo = child_at(form, index);
  if (combo == nullptr || class_name(combo) != "ComboBox") return false;
  ask(combo, CB_SHOWDROPDOWN, TRUE);
  ask(combo, CB_SHOWDROPDOWN, FALSE);
  std::vector<std::string> texts;
  for (const HWND tooltip : owned_tooltips(form)) {
    if (!tool_texts(tooltip, texts)) return false;
  }
  std::string list;
  for (const std::string& text : texts) list += (list.empty() ? "" : ", ") + json_text(text);
  std::printf("[%s]\n", list.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool report = args.size() == 1;
  const bool close = args.size() == 2 && args[1] == "close";
  const bool size = args.size() == 4 && args[1] == "size";
  const bool command = args.size() == 3 && (args[1] == "ok" || args[1] == "click");
  const bool tips = args.size() == 3 && args[1] == "tips";
  const bool folder = args.size() == 2 && args[1] == "folder";
  if (!report && !close && !size && !command && !folder && !tips) {
    std::fprintf(stderr,
                 "usage: window_probe TITLE [close | size W H | ok N | click N | folder | "
                 "tips N]\n");
    return 2;
  }
  const HWND form = ::FindWindowA(nullptr, args[0].c_str());
  if (form == nullptr) {
    std::fprintf(stderr, "window_probe: no window titled \"%s\"\n", args[0].c_str());
    return 1;
  }
  if (close) return ::PostMessageA(form, WM_CLOSE, 0, 0) ? 0 : 1;
  if (size) return set_client_size(form, std::atoi(argv[3]), std::atoi(argv[4])) ? 0 : 1;
  if (command) return post_command(form, std::atoi(argv[3]), args[1] == "ok") ? 0 : 1;
  if (folder) return print_current_folder(form) ? 0 : 1;
  if (tips) return print_tooltips(form, std::atoi(argv[3])) ? 0 : 1;
  print_report(form);
  return 0;
}
