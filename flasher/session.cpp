#include "flasher/session.h"

#include <cstdarg>
#include <cstdio>

namespace flasher {

void Session::print(std::string_view text) {
  if (!text.empty()) at_line_start_ = text.back() == '\n';
  console.write(text);
}

void Session::printf(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    print(std::string_view(buffer, static_cast<std::size_t>(n)));
    return;
  }
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.pop_back();
  print(text);
}

}  // namespace flasher
