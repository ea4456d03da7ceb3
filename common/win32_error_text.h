// The system's text for a Windows error code, as a message shows it, in UTF-8: from the
// system's message table into 256 characters, without inserts, with trailing blanks, control
// characters (the line end) and periods cut off. Empty when the system has none.
// Header only: the flasher, the window program and the tests use it.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>

#include "common/win32_text.h"

namespace common {

inline std::string system_message(DWORD error) {
  constexpr DWORD kRoom = 256;
  wchar_t text[kRoom] = {};
  const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, text, kRoom, nullptr);
  std::string message = to_utf8(std::wstring_view(text, std::min(length, kRoom)));
  while (!message.empty() &&
         (static_cast<unsigned char>(message.back()) <= ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

// The same for the flasher's messages, where a code without a text is named.
inline std::string system_text(DWORD error) {
  const std::string text = system_message(error);
  return text.empty() ? "system error " + std::to_string(error) : text;
}

}  // namespace common
