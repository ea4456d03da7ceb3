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

// Data records of 16 bytes for `bytes`, starting at `address` (below 64 KiB), each with
// its checksum.
inline std::string hex_records(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char field[16];
  for (std::size_t i = 0; i < bytes.size(); i += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - i);
    const std::uint32_t a = (address + static_cast<std::uint32_t>(i)) & 0xFFFF;
    std::snprintf(field, sizeof field, ":%02zX%04X00", n, a);
    text += field;
    unsigned sum = static_cast<unsigned>(n) + (a >> 8) + (a & 0xFF);
    for (std::size_t k = 0; k < n; ++k) {
      std::snprintf(field, sizeof field, "%02X", bytes[i + k]);
      text += field;
      sum += bytes[i + k];
    }
    std::snprintf(field, sizeof field, "%02X\n", (0x100 - sum % 0x100) % 0x100);
    text += field;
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
