// JSON values for the small programs that report to the Python tests: the window's
// design (Linux) and what the probe sees of the real window (Windows).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace test_support {

// A JSON string: quotes and backslashes escaped, control characters as \u00XX.
inline std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string json_bool(bool value) {
  return value ? "true" : "false";
}

}  // namespace test_support
