#include "frontend/platform/win32_frontend_platform.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <string_view>
#include <vector>

#include "common/win32_error_text.h"
#include "common/win32_handle.h"
#include "common/win32_text.h"
#include "flasher/com_ports.h"
#include "flasher/platform/win32_com_map.h"
#include "flasher/platform/win32_input_file.h"

namespace quillon {
namespace {

// Room GetTempPathW gets for the folder, terminator included.
constexpr DWORD kTempPathRoom = 260;
// What ShellExecuteExW is asked for: the process handle, and a start that is complete
// when the call returns.
constexpr ULONG kStartMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_DDEWAIT;
// Pins the combined value: 0x40 for keeping the process handle, plus 0x100 for finishing the start
// before the call returns.
static_assert(kStartMask == 0x140);

// Writes every byte; 0 or the system's error code.
DWORD write_all(HANDLE file, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit length, so a large content goes out in pieces of at most 1 GiB: 2.5
    // GiB takes three rounds if each write is complete. A short write just moves `done` on by what
    // was written.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return ::GetLastError();
    // A success that wrote nothing would repeat this loop forever, so it counts as a write fault.
    if (written == 0) return ERROR_WRITE_FAULT;
    done += written;
  }
  return 0;
}

// Reads the whole file; 0 or the system's error code.
DWORD read_all(HANDLE file, std::string& bytes) {
  char chunk[65536];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file, chunk, sizeof chunk, &read, nullptr)) return ::GetLastError();
    if (read == 0) return 0;
    bytes.append(chunk, read);
  }
}

// A new file with these bytes, replacing a file of that name, opened for exclusive reading
// and writing; 0 or the system's error code.
DWORD write_new_file(const std::wstring& path, const std::string& bytes) {
  common::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD error = file ? write_all(file.get(), bytes) : ::GetLastError();
  if (error == 0 && !::CloseHandle(file.release())) error = ::GetLastError();
  return error;
}

// A started process: its handle (null when the shell gave none) waited on in steps.
class RunningProcess final : public RunningProgram {
 public:
  explicit RunningProcess(HANDLE process) : process_(process) {}

  // False means only that the timeout passed, so the caller may ask again. Once true has been
  // returned the handle is gone, and later calls return true at once.
  bool wait_for_end(std::chrono::milliseconds timeout) override {
    if (!process_) return true;  // nothing that could be waited for
    const DWORD result = ::WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count()));
    if (result == WAIT_TIMEOUT) return false;
    process_ = common::UniqueHandle();  // ended, or a wait that cannot be performed
    return true;
  }

 private:
  common::UniqueHandle process_;
};

}  // namespace

std::string system_error_text(unsigned long error_code) {
  const std::string text = common::system_message(error_code);
  return text.empty() ? "System error " + std::to_string(error_code) : text;
}

TempFolderAnswer Win32FrontendPlatform::temp_folder() {
  wchar_t path[kTempPathRoom] = {};
  const DWORD length = ::GetTempPathW(kTempPathRoom, path);
  if (length == 0) {
    return {"", "Cannot determine the temporary folder: " + system_error_text(::GetLastError())};
  }
  // On success the length excludes the terminator; when the room is too small it is the size
  // needed, terminator included. So 259 is the longest that fits, and 260 or more means `path`
  // holds no usable text.
  if (length >= kTempPathRoom) {
    return {"", "The temporary folder's path is longer than " + std::to_string(kTempPathRoom - 1) +
                    " characters."};
  }
  return {common::to_utf8(std::wstring_view(path, length)), ""};
}

std::optional<std::string> Win32FrontendPlatform::embedded_file(const std::string& type,
                                                                const std::string& name) {
  const HMODULE module = ::GetModuleHandleA(nullptr);
  const HRSRC resource = ::FindResourceA(module, name.c_str(), type.c_str());
  if (resource == nullptr) return std::nullopt;
  const HGLOBAL loaded = ::LoadResource(module, resource);
  const DWORD size = ::SizeofResource(module, resource);
  const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  // A resource of size 0 that yields no pointer is still found, and gives an empty string; with a
  // size above 0 the missing pointer means it could not be loaded.
  if (bytes == nullptr) return size == 0 ? std::optional<std::string>("") : std::nullopt;
  return std::string(static_cast<const char*>(bytes), size);
}

void Win32FrontendPlatform::create_file(const std::string& path, const std::string& bytes,
                                        bool /*program*/) {
  if (const DWORD error = write_new_file(common::to_wide(path), bytes)) {
    throw HandlerError("Cannot create file \"" + path + "\": " + system_error_text(error));
  }
}

bool Win32FrontendPlatform::file_exists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(common::to_wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A name in the device space is not even opened: opening a serial port changes its modem
// lines, which resets many boards. Whatever else the name reaches is read from the handle
// that was checked: opening a pipe or a device returns at once, but reading one could
// wait for ever (or never end). The copy is a file of its own, without the source's
// attributes, so that it can always be deleted after the run.
int Win32FrontendPlatform::copy_file(const std::string& from, const std::string& to) {
  const std::wstring wide_from = common::to_wide(from);
  if (flasher::names_a_device(wide_from)) return kNotARegularFile;
  common::UniqueHandle source(::CreateFileW(wide_from.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!source) return static_cast<int>(::GetLastError());
  if (::GetFileType(source.get()) != FILE_TYPE_DISK) return kNotARegularFile;
  std::string bytes;
  if (const DWORD error = read_all(source.get(), bytes)) return static_cast<int>(error);
  source = common::UniqueHandle();
  return static_cast<int>(write_new_file(common::to_wide(to), bytes));
}

bool Win32FrontendPlatform::delete_file(const std::string& path) {
  return ::DeleteFileW(common::to_wide(path).c_str()) != 0;
}

std::vector<std::string> Win32FrontendPlatform::process_executables() {
  std::vector<std::string> executables;
  common::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return executables;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    executables.push_back(common::to_utf8(std::wstring_view(
        entry.szExeFile, ::wcsnlen(entry.szExeFile, std::size(entry.szExeFile)))));
  }
  return executables;
}

std::unique_ptr<RunningProgram> Win32FrontendPlatform::start_program(const std::string& program,
                                                                     const std::string& parameters,
                                                                     const std::string& folder) {
  // These wide strings stay in named variables because `start` keeps only pointers to their text,
  // which must remain valid until ShellExecuteExW returns.
  const std::wstring file = common::to_wide(program);
  const std::wstring wide_parameters = common::to_wide(parameters);
  const std::wstring directory = common::to_wide(folder);
  SHELLEXECUTEINFOW start{};
  start.cbSize = sizeof start;
  start.fMask = kStartMask;
  start.hwnd = ::GetActiveWindow();
  start.lpVerb = L"open";
  start.lpFile = file.c_str();
  start.lpParameters = wide_parameters.c_str();
  start.lpDirectory = directory.c_str();
  start.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&start)) throw StartFailure{static_cast<int>(::GetLastError())};
  // hProcess can be null even after a successful start, when the shell launched no new process;
  // wait_for_end then reports the end immediately.
  return std::make_unique<RunningProcess>(start.hProcess);
}

std::string Win32FrontendPlatform::error_text(int error_code) {
  if (error_code == kNotARegularFile) return kNotARegularFileText;
  return system_error_text(static_cast<unsigned long>(error_code));
}

std::vector<std::string> Win32FrontendPlatform::port_lines() {
  // The flasher's own map: the same ports it will open.
  const flasher::ComMap map = flasher::win32_com_map();
  std::vector<std::string> lines;
  for (int number = 1; number <= flasher::kComPortCount; ++number) {
    lines.push_back(map.line(number));
  }
  return lines;
}

}  // namespace quillon
