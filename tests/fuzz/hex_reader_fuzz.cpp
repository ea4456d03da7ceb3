// Feeds arbitrary text to the hex loader, in pieces of arbitrary sizes: it must never
// write outside the image, and what it reports must agree with what it stored.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "flasher/hex_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks a flash size, so the size check is reached from both sides;
  // the second the size of the pieces the text is fed in.
  const std::size_t flash_size = static_cast<std::size_t>(data[0]) * 64 + 1;
  const std::size_t piece = data[1] % 64 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::uint8_t> image(flash_size, 0);
  flasher::HexLoader loader(image);
  for (std::size_t at = 0; at < text.size() && loader.feed(text.substr(at, piece)); at += piece) {
  }
  const flasher::HexLoad load = loader.finish();
  if (load.status == flasher::HexLoad::Status::Loaded) {
    if (load.highest_address >= image.size()) std::abort();
    // Nothing above the highest address was written.
    for (std::size_t i = load.highest_address + 1; i < image.size(); ++i) {
      if (image[i] != 0xFF) std::abort();
    }
  }
  if (load.status == flasher::HexLoad::Status::NoData) {
    for (std::uint8_t byte : image) {
      if (byte != 0xFF) std::abort();
    }
  }
  if (load.status == flasher::HexLoad::Status::BadRecord) {
    // A line of the text: at most one more than its line ends (CR LF counts once).
    std::size_t lines = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
        ++lines;
    }
    if (load.bad_line == 0 || load.bad_line > lines) std::abort();
  }
  return 0;
}
