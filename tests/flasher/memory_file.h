// Files for in-process runs, read whole with the standard library, so that the tests
// need no platform layer.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "flasher/platform/input_file.h"

namespace flasher::testing {

class MemoryFile : public InputFile {
 public:
  explicit MemoryFile(std::string text) : text_(std::move(text)) {}
  std::size_t read(std::span<char> buffer) override {
    const std::size_t count = text_.copy(buffer.data(), buffer.size(), position_);
    position_ += count;
    return count;
  }
  bool regular() const override { return true; }

 private:
  std::string text_;
  std::size_t position_ = 0;
};

// Opens regular files (and nothing else) of the machine the tests run on.
inline FileOpener regular_file_opener() {
  return [](const std::string& name) -> std::unique_ptr<InputFile> {
    std::error_code error;
    if (!std::filesystem::is_regular_file(name, error)) return nullptr;
    std::ifstream file(name, std::ios::binary);
    if (!file) return nullptr;
    return std::make_unique<MemoryFile>(
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
  };
}

}  // namespace flasher::testing
