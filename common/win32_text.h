// Texts at the edge of Windows. Inside the programs every text is UTF-8; Windows takes
// and gives paths and texts in UTF-16 (the "W" calls, which reach every name a user can
// have, where the "A" calls reach only the ANSI code page), and a console shows bytes in
// its own code page. Header only: the flasher, the window program and the tests use it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace common {

// UTF-8 to UTF-16; a byte that is not UTF-8 becomes U+FFFD.
inline std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

// UTF-16 to UTF-8.
inline std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

// UTF-8 to the bytes of a code page; what it cannot show becomes its default character.
inline std::string to_code_page(std::string_view text, UINT code_page) {
  const std::wstring wide = to_wide(text);
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      ::WideCharToMultiByte(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string(text);  // a code page the system does not have
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(code_page, 0, wide.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

// How many bytes at the start of `text` are whole UTF-8 characters: a character cut
// short at the end waits for the rest of its bytes.
inline std::size_t whole_utf8_prefix(std::string_view text) {
  std::size_t end = text.size();
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (needed > back) end = text.size() - back;
    break;
  }
  return end;
}

}  // namespace common
