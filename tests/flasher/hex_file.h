// Temporary hex files for in-process runs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace flasher::testing {

class TempHexFile {
 public:
  explicit TempHexFile(const std::string& text) {
    static int counter = 0;
    path_ =
        (std::filesystem::temp_directory_path() /
         ("flasher-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".hex"))
            .string();
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempHexFile() { std::filesystem::remove(path_); }
  TempHexFile(const TempHexFile&) = delete;
  TempHexFile& operator=(const TempHexFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A record line with its checksum: ":" + body (hex digits) + the byte that makes the
// sum 0 + "\n".
inline std::string hex_record(const std::string& body) {
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < body.size(); i += 2)
    sum += std::stoul(body.substr(i, 2), nullptr, 16);
  char checksum[3];
  std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - sum % 0x100) % 0x100);
  return ":" + body + checksum + "\n";
}

// Data records of 16 bytes for `bytes`, starting at `address` (below 64 KiB).
inline std::string hex_records(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char field[16];
  for (std::size_t i = 0; i < bytes.size(); i += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - i);
    const std::uint32_t a = (address + static_cast<std::uint32_t>(i)) & 0xFFFF;
    std::snprintf(field, sizeof field, "%02zX%04X00", n, a);
    std::string body = field;
    for (std::size_t k = 0; k < n; ++k) {
      std::snprintf(field, sizeof field, "%02X", bytes[i + k]);
      body += field;
    }
    text += hex_record(body);
  }
  return text;
}

// A byte pattern with every value, the two escaped ones included.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  return bytes;
}

}  // namespace flasher::testing
