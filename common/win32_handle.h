// A Windows handle that closes itself.
#pragma once

#include <windows.h>

namespace common {

class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { close(); }

  HANDLE get() const { return handle_; }
  // Windows calls report failure as INVALID_HANDLE_VALUE (CreateFile) or as null (CreateEvent), so
  // both count as no handle and `close` skips them.
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  // Leaves `handle_` as it was: the move assignment overwrites it straight after, and in the
  // destructor the object ends.
  void close() {
    if (*this) ::CloseHandle(handle_);
  }

  HANDLE handle_;
};

}  // namespace common
