// The Intel HEX reader: the file's text in, a flash-sized image out, over a background
// of 0xFF. It does no I/O: the caller feeds it the text as it reads the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace flasher {

inline constexpr std::size_t kHexLineMax = 523;  // characters of a line seen at once

// Record result of a line that is not a record of a known type: one that does not
// start with ':', or a sound record of a type the reader does not know.
inline constexpr int kRecordMalformed = -2;
// Record result of a record line that is damaged: cut short, with digits that do not
// match its byte count, with something else than digits, or with a wrong checksum.
inline constexpr int kRecordDamaged = -3;

// Parses up to n hexadecimal digits at text; returns how many of the n were not there.
int parse_hex_digits(const char* text, std::uint16_t& value, int n);

// Where the records of a file land. A record's address field is added to `base`: the
// address that the last extended segment (02) or linear (04) record gave, or, in a file
// without them, the 64 KiB window that its data have reached.
struct RecordAddress {
  std::uint32_t base = 0;
  bool extended = false;    // an 02 or 04 record was read: the data move no window on
  std::uint32_t first = 0;  // the address of the last data record's first byte
};

// Decodes one line (its end not included) as a record. Returns the number of data bytes
// (1..255) with their address in `address.first`, 0 for a record that stores nothing,
// kRecordMalformed or kRecordDamaged. Segment and linear records set `address.base`.
// The checksum is checked when the record carries one; a record without one is taken.
int read_hex_record(std::string_view line, RecordAddress& address, std::uint8_t* data);

struct HexLoad {
  enum class Status {
    Loaded,
    BadRecord,  // a damaged record, or a line that is not a record with data after it
    TooLarge,   // data at or beyond the end of the image
    NoData,     // not a single data byte
  };
  Status status = Status::Loaded;
  std::uint32_t highest_address = 0;
  std::size_t bad_line = 0;  // the file's line number of the bad record
};

// Loads the text of a hex file, fed in pieces of any size, into `image` (filled with
// 0xFF first; its size is the flash size). Lines end with LF, CR or CR LF; a line
// longer than kHexLineMax characters is read as several. A damaged record fails the
// load wherever it stands. The first line that is not a record ends the loading; when
// data records follow it, the load fails instead.
class HexLoader {
 public:
  explicit HexLoader(std::vector<std::uint8_t>& image);

  // Takes the next piece of the text. False once the outcome no longer depends on the
  // rest of the file.
  bool feed(std::string_view text);
  // The end of the text: the outcome.
  HexLoad finish();

 private:
  enum class Phase { Loading, LookingForData, Settled };

  void end_line();
  void load_line();
  void look_for_data();
  void fail_at(std::size_t line);

  std::vector<std::uint8_t>& image_;
  Phase phase_ = Phase::Loading;
  HexLoad load_;
  bool stored_ = false;
  RecordAddress address_;
  std::size_t line_number_ = 1;
  char line_[kHexLineMax] = {};
  std::size_t length_ = 0;
  bool after_cr_ = false;   // a LF right after a CR ends nothing more
  bool after_cut_ = false;  // the line was cut at kHexLineMax; its end adds no empty line
  std::uint8_t data_[256] = {};
};

}  // namespace flasher
