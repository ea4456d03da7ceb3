/*
 * Formats text and hands it to the console in a single write, going to the heap only when 512
 * bytes are too few.
 */
#include "flasher/session.h"

#include <cstdarg>
#include <cstdio>

namespace flasher {

void Session::printf(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    console.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    return;
  }
  // n leaves out the closing null, so one more byte is reserved and dropped again; the first pass
  // used up args, hence the second va_start.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.pop_back();
  console.write(text);
}

}  // namespace flasher
