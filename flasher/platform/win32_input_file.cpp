#include "flasher/platform/win32_input_file.h"

#include <windows.h>

#include <utility>

#include "common/win32_handle.h"
#include "common/win32_text.h"

namespace flasher {
namespace {

// A read from a pipe waits for its writer; a stop request is seen before each read
// (a third request ends the process, should a writer never come).
class Win32InputFile final : public InputFile {
 public:
  Win32InputFile(common::UniqueHandle handle, StopToken& stop)
      : handle_(std::move(handle)), stop_(stop) {}

  std::size_t read(std::span<char> buffer) override {
    stop_.check();
    DWORD count = 0;
    if (!::ReadFile(handle_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count,
                    nullptr)) {
      return 0;  // a read error (or a writer that has gone) ends the file
    }
    return count;
  }

 private:
  common::UniqueHandle handle_;
  StopToken& stop_;
};

}  // namespace

std::unique_ptr<InputFile> open_input_file(const std::string& name, StopToken& stop) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open.
  // The name is UTF-8: the wide-character call reaches a name in any script.
  common::UniqueHandle handle(::CreateFileW(common::to_wide(name).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return nullptr;
  const DWORD type = ::GetFileType(handle.get());
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE && type != FILE_TYPE_CHAR) return nullptr;
  return std::make_unique<Win32InputFile>(std::move(handle), stop);
}

}  // namespace flasher
