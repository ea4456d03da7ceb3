// The Intel HEX reader: one record per line, loaded into the flash-sized image over a
// background of 0xFF. The parsing does no file I/O of its own beyond reading lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace flasher {

struct Session;

inline constexpr std::size_t kHexLineMax = 523;  // characters of a line seen at once

// Record results.
inline constexpr int kRecordEnd = -1;        // end of the file
inline constexpr int kRecordMalformed = -2;  // not a well-formed record of a known type

// Parses up to n hexadecimal digits at text; returns how many of the n were not there.
int parse_hex_digits(const char* text, std::uint16_t& value, int n);

// Decodes one line as a record. Returns the number of data bytes (1..255), 0 for a
// record that stores nothing, kRecordMalformed. Moves the running address as the record
// says: the address field replaces bits 0-15, segment (02) and linear (04) records set
// the upper bits.
int decode_hex_record(const char* line, std::uint32_t& running_address, std::uint8_t* data);

// Reads one line of the file (at most kHexLineMax characters) and decodes it;
// kRecordEnd at the end of the file.
int read_hex_record(std::FILE* file, std::uint32_t& running_address, std::uint8_t* data);

struct HexLoad {
  enum class Status { Loaded, OpenFailed, BadRecord, TooLarge };
  Status status = Status::Loaded;
  std::uint32_t highest_address = 0;
  std::size_t bad_line = 0;  // the line number of a bad record that data follows
};

// Loads the file into `image` (filled with 0xFF first; its size is the flash size).
HexLoad load_hex_image(const std::string& file_name, std::vector<std::uint8_t>& image);
// The same from an open file, read from where it stands to its end.
HexLoad load_hex_image(std::FILE* file, std::vector<std::uint8_t>& image);

// The flasher's loader: prints why a load failed and ends the run for an image larger
// than the flash. 0 with the highest address on success, 1 on failure.
int load_hex_file(Session& session, const std::string& file_name, std::uint32_t& highest_address);

}  // namespace flasher
