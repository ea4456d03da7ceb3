#include "flasher/platform/win32_input_file.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/win32_handle.h"
#include "common/win32_text.h"

namespace flasher {
namespace {

// A disk file: a read never waits for long, and the file ends.
class Win32InputFile final : public InputFile {
 public:
  Win32InputFile(common::UniqueHandle handle, StopToken& stop)
      : handle_(std::move(handle)), stop_(stop) {}

  std::size_t read(std::span<char> buffer) override {
    stop_.check();
    DWORD count = 0;
    if (!::ReadFile(handle_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count,
                    nullptr)) {
      return 0;  // a read error ends the file
    }
    return count;
  }

  bool regular() const override { return true; }

 private:
  common::UniqueHandle handle_;
  StopToken& stop_;
};

}  // namespace

bool names_a_device(const std::wstring& name) {
  const DWORD size = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;  // CreateFileW decides
  std::vector<wchar_t> full(size);
  const DWORD length = ::GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return false;
  return std::wstring_view(full.data(), length).starts_with(L"\\\\.\\");
}

std::unique_ptr<InputFile> open_input_file(const std::string& name, StopToken& stop) {
  // The name is UTF-8: the wide-character call reaches a name in any script.
  const std::wstring wide = common::to_wide(name);
  // A device is not opened at all: a serial port changes its modem lines when opened.
  if (names_a_device(wide)) return nullptr;
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open.
  common::UniqueHandle handle(::CreateFileW(wide.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return nullptr;
  // Whatever else a name reached (a pipe, a console): only a disk file is read.
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) return nullptr;
  return std::make_unique<Win32InputFile>(std::move(handle), stop);
}

}  // namespace flasher
