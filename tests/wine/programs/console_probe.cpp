// Looks into the console of another running program, for the Wine tests.
//
// usage: console_probe PROGRAM text        prints the console's screen
//        console_probe PROGRAM modifiers   types Shift, Ctrl and Alt alone into the console
//
// PROGRAM is the file name of the running program (in any letter case, "flasher.exe");
// exactly one process may have it. The probe joins that program's console while it looks
// (a program that asks then finds one more program on its console) and leaves it again.
//
// text: the screen buffer's rows, each without its trailing blanks and the empty rows at
// the end left out, as UTF-8 lines on standard output.
// modifiers: a press and a release of each of Shift, Ctrl and Alt, as the console makes
// them from the keyboard, go into the console's input; the probe then waits until the
// program has read every one of them (kTakenMs at most) and prints "taken".
// Exit code 0, 1 when the program does not run or has no console or the keys stay
// unread (or cannot be counted), 2 for a wrong command line.
#include <windows.h>
// After windows.h:
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/win32_text.h"

namespace {

constexpr DWORD kTakenMs = 10000;
constexpr DWORD kLookEveryMs = 10;

HANDLE g_output = INVALID_HANDLE_VALUE;

// Standard output (the test's pipe, from before the probe joins the console), written as
// it is: no line ends made CR LF.
void put(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(g_output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "console_probe: %s\n", why.c_str());
  return 1;
}

std::wstring wide(const char* text) {
  const int size = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text, -1, result.data(), size);
  return result;
}

// The process of the program, 0 when none or more than one runs (`why` says which).
DWORD find_program(const std::wstring& name, std::string& why) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    why = "cannot list the processes";
    return 0;
  }
  std::vector<DWORD> found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (::lstrcmpiW(entry.szExeFile, name.c_str()) == 0) found.push_back(entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  if (found.size() != 1) {
    why = std::to_string(found.size()) + " processes run " + common::to_utf8(name);
    return 0;
  }
  return found.front();
}

HANDLE open_console(const wchar_t* name) {
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

int print_screen() {
  HANDLE screen = open_console(L"CONOUT$");
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (screen == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(screen, &info)) {
    return fail("cannot read the console's screen");
  }
  std::vector<std::string> rows;
  std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y < info.dwSize.Y; ++y) {
    DWORD read = 0;
    if (!::ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()),
                                       COORD{0, y}, &read)) {
      return fail("cannot read row " + std::to_string(y) + " of the console's screen");
    }
    std::wstring text = row.substr(0, read);
    text.erase(text.find_last_not_of(L' ') + 1);
    rows.push_back(common::to_utf8(text));
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (const std::string& text : rows) out += text + "\n";
  put(out);
  ::CloseHandle(screen);
  return 0;
}

INPUT_RECORD key_record(WORD virtual_key, bool down, DWORD control_state) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  record.Event.KeyEvent.wVirtualScanCode =
      static_cast<WORD>(::MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
  record.Event.KeyEvent.dwControlKeyState = control_state;
  return record;
}

int type_modifiers() {
  HANDLE input = open_console(L"CONIN$");
  if (input == INVALID_HANDLE_VALUE) return fail("cannot open the console's input");
  const struct {
    WORD key;
    DWORD state;  // while it is held
  } modifiers[] = {
      {VK_SHIFT, SHIFT_PRESSED}, {VK_CONTROL, LEFT_CTRL_PRESSED}, {VK_MENU, LEFT_ALT_PRESSED}};
  std::vector<INPUT_RECORD> records;
  for (const auto& modifier : modifiers) {
    records.push_back(key_record(modifier.key, true, modifier.state));
    records.push_back(key_record(modifier.key, false, 0));
  }
  DWORD written = 0;
  if (!::WriteConsoleInputW(input, records.data(), static_cast<DWORD>(records.size()), &written) ||
      written != records.size()) {
    return fail("cannot write into the console's input");
  }
  const ULONGLONG deadline = ::GetTickCount64() + kTakenMs;
  for (;;) {
    DWORD waiting = 0;
    if (!::GetNumberOfConsoleInputEvents(input, &waiting)) {
      return fail("cannot count the keys waiting in the console's input (error " +
                  std::to_string(::GetLastError()) + ")");
    }
    if (waiting == 0) break;
    if (::GetTickCount64() > deadline) {
      return fail(std::to_string(waiting) + " of the keys stay unread");
    }
    ::Sleep(kLookEveryMs);
  }
  ::CloseHandle(input);
  put("taken\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[2] : "";
  if (command != "text" && command != "modifiers") {
    std::fprintf(stderr, "usage: console_probe PROGRAM text|modifiers\n");
    return 2;
  }
  g_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::string why;
  const DWORD process = find_program(wide(argv[1]), why);
  if (process == 0) return fail(why);
  ::FreeConsole();
  if (!::AttachConsole(process)) {
    return fail("cannot join the console of " + std::string(argv[1]) + " (error " +
                std::to_string(::GetLastError()) + ")");
  }
  const int result = command == "text" ? print_screen() : type_modifiers();
  ::FreeConsole();
  return result;
}
