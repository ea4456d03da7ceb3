// Feeds arbitrary text to the hex loader: it must never write outside the image, and
// what it reports must agree with what it stored.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "flasher/hex_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a flash size, so the size check is reached from both sides.
  const std::size_t flash_size = static_cast<std::size_t>(data[0]) * 64 + 1;
  std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "rb");
  if (file == nullptr) return 0;
  std::vector<std::uint8_t> image(flash_size, 0);
  const flasher::HexLoad load = flasher::load_hex_image(file, image);
  std::fclose(file);
  if (load.status == flasher::HexLoad::Status::Loaded) {
    if (load.highest_address >= image.size()) std::abort();
    // Nothing above the highest address was written.
    for (std::size_t i = load.highest_address + 1; i < image.size(); ++i) {
      if (image[i] != 0xFF) std::abort();
    }
  }
  if (load.status == flasher::HexLoad::Status::BadRecord && load.bad_line == 0) std::abort();
  return 0;
}
