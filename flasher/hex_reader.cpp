#include "flasher/hex_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "flasher/session.h"

namespace flasher {

int parse_hex_digits(const char* text, std::uint16_t& value, int n) {
  value = 0;
  for (; n > 0; --n, ++text) {
    int digit;
    const char c = *text;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      break;
    }
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return n;
}

int decode_hex_record(const char* line, std::uint32_t& running_address, std::uint8_t* data) {
  if (line[0] != ':') return kRecordMalformed;
  std::uint16_t count = 0;
  std::uint16_t address = 0;
  std::uint16_t type = 0;
  if (parse_hex_digits(line + 1, count, 2) != 0) return kRecordMalformed;
  if (parse_hex_digits(line + 3, address, 4) != 0) return kRecordMalformed;
  running_address = (running_address & 0xFFFF0000u) + address;
  if (parse_hex_digits(line + 7, type, 2) != 0) return kRecordMalformed;
  const char* field = line + 9;
  switch (type) {
    case 0:
      for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t byte = 0;
        if (parse_hex_digits(field + 2 * i, byte, 2) != 0) return kRecordMalformed;
        data[i] = static_cast<std::uint8_t>(byte);
      }
      return count;
    case 2: {  // extended segment address: the window is the segment's top digit
      std::uint16_t segment = 0;
      if (parse_hex_digits(field, segment, 4) != 0) return kRecordMalformed;
      running_address = (static_cast<std::uint32_t>(segment) * 16) & 0xF0000u;
      return 0;
    }
    case 4: {  // extended linear address: bits 16 and up
      std::uint16_t upper = 0;
      if (parse_hex_digits(field, upper, 4) != 0) return kRecordMalformed;
      running_address = static_cast<std::uint32_t>(upper) << 16;
      return 0;
    }
    case 1:  // end of file: reading goes on
    case 3:  // start addresses store nothing
    case 5:
      return 0;
    default:
      return kRecordMalformed;
  }
}

namespace {

// One line as the reader sees it: up to and including the line feed, at most kHexLineMax
// characters. False at the end of the file.
bool read_line(std::FILE* file, char* line) {
  std::size_t n = 0;
  while (n < kHexLineMax) {
    const int c = std::getc(file);
    if (c == EOF) break;
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
    if (c == '\r') {  // CR alone ends a line too; CR LF is one line end
      const int next = std::getc(file);
      if (next == '\n' && n < kHexLineMax) {
        line[n++] = '\n';
      } else if (next != EOF) {
        std::ungetc(next, file);
      }
      break;
    }
  }
  line[n] = '\0';
  return n > 0;
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// True when a well-formed data record with data follows in the rest of the file.
bool data_record_follows(std::FILE* file, std::uint32_t running_address) {
  char line[kHexLineMax + 1];
  std::uint8_t data[256];
  while (read_line(file, line)) {
    if (decode_hex_record(line, running_address, data) > 0) return true;
  }
  return false;
}

}  // namespace

int read_hex_record(std::FILE* file, std::uint32_t& running_address, std::uint8_t* data) {
  char line[kHexLineMax + 1];
  if (!read_line(file, line)) return kRecordEnd;
  return decode_hex_record(line, running_address, data);
}

HexLoad load_hex_image(const std::string& file_name, std::vector<std::uint8_t>& image) {
  std::fill(image.begin(), image.end(), 0xFF);
  File file(std::fopen(file_name.c_str(), "rb"), std::fclose);
  if (!file) {
    HexLoad load;
    load.status = HexLoad::Status::OpenFailed;
    return load;
  }
  return load_hex_image(file.get(), image);
}

HexLoad load_hex_image(std::FILE* file, std::vector<std::uint8_t>& image) {
  std::fill(image.begin(), image.end(), 0xFF);
  HexLoad load;
  std::uint32_t running = 0;
  std::uint8_t data[256];
  for (std::size_t line_number = 1;; ++line_number) {
    const int n = read_hex_record(file, running, data);
    if (n == kRecordEnd) break;
    if (n == kRecordMalformed) {
      // Trailing text ends the input quietly; a bad line with data after it would lose data.
      if (data_record_follows(file, running)) {
        load.status = HexLoad::Status::BadRecord;
        load.bad_line = line_number;
      }
      break;
    }
    if (n == 0) continue;
    if (static_cast<std::uint64_t>(running) + static_cast<std::uint64_t>(n) > image.size()) {
      load.status = HexLoad::Status::TooLarge;
      return load;
    }
    std::memcpy(image.data() + running, data, static_cast<std::size_t>(n));
    load.highest_address =
        std::max(load.highest_address, running + static_cast<std::uint32_t>(n) - 1);
    // Past the record's last byte, and one more: only the upper bits survive into the
    // next record, so a record ending at 0xFFFE moves what follows into the next window.
    running += static_cast<std::uint32_t>(n) + 1;
  }
  return load;
}

int load_hex_file(Session& session, const std::string& file_name, std::uint32_t& highest_address) {
  const HexLoad load = load_hex_image(file_name, session.image);
  switch (load.status) {
    case HexLoad::Status::OpenFailed:
      session.printf("File %s open failed !\n", file_name.c_str());
      return 1;
    case HexLoad::Status::BadRecord:
      session.printf("File %s: bad record in line %zu\n", file_name.c_str(), load.bad_line);
      return 1;
    case HexLoad::Status::TooLarge:
      end_run(session, "Hex-file to large for target!", 1);
    case HexLoad::Status::Loaded:
      break;
  }
  highest_address = load.highest_address;
  return 0;
}

}  // namespace flasher
