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

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// What may follow a record on its line: blanks, and the end-of-file character that old
// tools put after the last record.
bool is_trailer(char c) {
  return c == ' ' || c == '\t' || c == '\x1A';
}

// The record's bytes, two digits each, as a line that has only digits where they stand.
class RecordBytes {
 public:
  explicit RecordBytes(const char* digits) : digits_(digits) {}
  std::uint8_t operator[](std::size_t i) const {
    std::uint16_t value = 0;
    parse_hex_digits(digits_ + 2 * i, value, 2);
    return static_cast<std::uint8_t>(value);
  }

 private:
  const char* digits_;
};

constexpr std::size_t kHeaderBytes = 4;  // byte count, address (2), type

}  // namespace

int read_hex_record(std::string_view line, RecordAddress& address, std::uint8_t* data) {
  if (line.empty() || line[0] != ':') return kRecordMalformed;
  // A record line holds digits only, in pairs, up to its trailing blanks.
  std::size_t digits = 0;
  while (1 + digits < line.size() && is_hex_digit(line[1 + digits])) ++digits;
  if (!std::all_of(line.begin() + static_cast<std::ptrdiff_t>(1 + digits), line.end(),
                   is_trailer)) {
    return kRecordDamaged;
  }
  if (digits % 2 != 0 || digits / 2 < kHeaderBytes) return kRecordDamaged;
  const RecordBytes bytes(line.data() + 1);
  const std::size_t count = bytes[0];
  const std::size_t total = digits / 2;
  // The data, and the checksum where the record has one; nothing else.
  if (total != kHeaderBytes + count && total != kHeaderBytes + count + 1) return kRecordDamaged;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < total; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  if (total == kHeaderBytes + count + 1 && sum != 0) return kRecordDamaged;

  const std::uint32_t field = (std::uint32_t{bytes[1]} << 8) | bytes[2];
  const std::uint8_t type = bytes[3];
  const auto word = [&bytes] { return (std::uint32_t{bytes[4]} << 8) | bytes[5]; };
  switch (type) {
    case 0:
      for (std::size_t i = 0; i < count; ++i) data[i] = bytes[kHeaderBytes + i];
      address.first = address.base + field;
      return static_cast<int>(count);
    case 2:  // extended segment address: the segment times 16
      if (count != 2) return kRecordDamaged;
      address.base = word() * 16;
      address.extended = true;
      return 0;
    case 4:  // extended linear address: bits 16 and up
      if (count != 2) return kRecordDamaged;
      address.base = word() << 16;
      address.extended = true;
      return 0;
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
  if (phase_ == Phase::Loading) {
    load_line();
  } else if (phase_ == Phase::LookingForData) {
    look_for_data();
  }
  length_ = 0;
}

void HexLoader::fail_at(std::size_t line) {
  load_.status = HexLoad::Status::BadRecord;
  load_.bad_line = line;
  phase_ = Phase::Settled;
}

void HexLoader::load_line() {
  const int n = read_hex_record(std::string_view(line_, length_), address_, data_);
  if (n == kRecordDamaged) {
    fail_at(line_number_);
    return;
  }
  if (n == kRecordMalformed) {
    // Trailing text ends the input quietly; a bad line with data after it would lose data.
    phase_ = Phase::LookingForData;
    load_.bad_line = line_number_;
    return;
  }
  if (n == 0) return;
  const std::uint32_t first = address_.first;
  if (static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(n) > image_.size()) {
    load_.status = HexLoad::Status::TooLarge;
    phase_ = Phase::Settled;
    return;
  }
  std::memcpy(image_.data() + first, data_, static_cast<std::size_t>(n));
  stored_ = true;
  const std::uint32_t end = first + static_cast<std::uint32_t>(n);  // just past the last byte
  load_.highest_address = std::max(load_.highest_address, end - 1);
  // Without extended address records, data that reach a window's end carry the records
  // after them into the next window.
  if (!address_.extended) address_.base = end & 0xFFFF0000u;
}

void HexLoader::look_for_data() {
  const int n = read_hex_record(std::string_view(line_, length_), address_, data_);
  // A damaged record is the line to name; data after a line of other text lose that line.
  if (n == kRecordDamaged) {
    fail_at(line_number_);
  } else if (n > 0) {
    fail_at(load_.bad_line);
  }
}

}  // namespace flasher
