#include "flasher/hex_reader.h"

#include <algorithm>
#include <cstring>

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

int read_hex_record(const char* line, std::uint32_t& running_address, std::uint8_t* data) {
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
        if (parse_hex_digits(field + std::size_t{2} * i, byte, 2) != 0) return kRecordMalformed;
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

HexLoader::HexLoader(std::vector<std::uint8_t>& image) : image_(image) {
  std::fill(image_.begin(), image_.end(), 0xFF);
}

bool HexLoader::feed(std::string_view text) {
  for (const char c : text) {
    if (phase_ == Phase::Settled) return false;
    const bool lf_of_crlf = after_cr_ && c == '\n';
    after_cr_ = false;
    if (lf_of_crlf) continue;
    if (c == '\n' || c == '\r') {
      if (length_ > 0 || !after_cut_) end_line();
      after_cut_ = false;
      after_cr_ = c == '\r';
      ++line_number_;
      continue;
    }
    after_cut_ = false;
    line_[length_++] = c;
    if (length_ == kHexLineMax) {  // the rest of the line is read as the next one
      end_line();
      after_cut_ = true;
    }
  }
  return phase_ != Phase::Settled;
}

HexLoad HexLoader::finish() {
  if (length_ > 0) end_line();
  if (phase_ != Phase::Settled && !stored_) load_.status = HexLoad::Status::NoData;
  if (load_.status != HexLoad::Status::BadRecord) load_.bad_line = 0;
  phase_ = Phase::Settled;
  return load_;
}

void HexLoader::end_line() {
  line_[length_] = '\0';
  length_ = 0;
  if (phase_ == Phase::Loading) {
    load_line();
  } else if (phase_ == Phase::LookingForData) {
    look_for_data();
  }
}

void HexLoader::load_line() {
  const int n = read_hex_record(line_, running_, data_);
  if (n == kRecordMalformed) {
    // Trailing text ends the input quietly; a bad line with data after it would lose data.
    phase_ = Phase::LookingForData;
    load_.bad_line = line_number_;
    return;
  }
  if (n == 0) return;
  if (static_cast<std::uint64_t>(running_) + static_cast<std::uint64_t>(n) > image_.size()) {
    load_.status = HexLoad::Status::TooLarge;
    phase_ = Phase::Settled;
    return;
  }
  std::memcpy(image_.data() + running_, data_, static_cast<std::size_t>(n));
  stored_ = true;
  load_.highest_address =
      std::max(load_.highest_address, running_ + static_cast<std::uint32_t>(n) - 1);
  // Past the record's last byte, and one more: only the upper bits survive into the
  // next record, so a record ending at 0xFFFE moves what follows into the next window.
  running_ += static_cast<std::uint32_t>(n) + 1;
}

void HexLoader::look_for_data() {
  if (read_hex_record(line_, running_, data_) > 0) {
    load_.status = HexLoad::Status::BadRecord;
    phase_ = Phase::Settled;
  }
}

}  // namespace flasher
