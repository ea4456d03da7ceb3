#include "flasher/hex_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "hex_file.h"

namespace flasher {
namespace {

using testing::hex_record;

TEST(ParseHexDigits, MixedCaseAndShortInput) {
  std::uint16_t value = 0;
  EXPECT_EQ(parse_hex_digits("aF3c", value, 4), 0);
  EXPECT_EQ(value, 0xAF3C);
  EXPECT_EQ(parse_hex_digits("1g", value, 2), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(parse_hex_digits("", value, 2), 2);
  EXPECT_EQ(value, 0);
}

class HexLoadTest : public ::testing::Test {
 protected:
  // Loads the text fed whole, and again fed a byte at a time: both must agree.
  HexLoad load(const std::string& text, std::size_t flash = 0x40000) {
    image_.assign(flash, 0x00);
    HexLoader whole(image_);
    whole.feed(text);
    const HexLoad result = whole.finish();
    std::vector<std::uint8_t> bytewise_image(flash, 0x00);
    HexLoader bytewise(bytewise_image);
    for (char c : text) bytewise.feed(std::string_view(&c, 1));
    const HexLoad bytewise_result = bytewise.finish();
    EXPECT_EQ(bytewise_result.status, result.status);
    EXPECT_EQ(bytewise_result.highest_address, result.highest_address);
    EXPECT_EQ(bytewise_result.bad_line, result.bad_line);
    if (result.status != HexLoad::Status::TooLarge) {
      EXPECT_TRUE(bytewise_image == image_);
    }
    return result;
  }
  std::vector<std::uint8_t> image_;
};

// The addresses at which the bytes 0x11, 0x22, ... of a file land.
struct PlacementCase {
  const char* name;
  std::string text;
  std::vector<std::uint32_t> addresses;  // of the bytes 0x11, 0x22, ... in order
  std::uint32_t highest;
};

TEST_F(HexLoadTest, Placement) {
  const std::string linear0 = hex_record("020000040000");
  const std::string segment0 = hex_record("020000020000");
  const PlacementCase cases[] = {
      {"gap and offset",
       hex_record("020010001122") + hex_record("0100200033") + ":00000001FF\n",
       {0x10, 0x11, 0x20},
       0x20},
      // A segment is an address in 16-byte steps: all of its digits count.
      {"segment 0x1000", hex_record("020000021000") + ":0100050011\n", {0x10005}, 0x10005},
      {"segment 0x1800", hex_record("020000021800") + ":0100050011\n", {0x18005}, 0x18005},
      {"segment 0x0800", hex_record("020000020800") + ":0100050011\n", {0x8005}, 0x8005},
      {"segment 0x1FFF", hex_record("020000021FFF") + ":0100050011\n", {0x1FFF5}, 0x1FFF5},
      {"segment base and field add up past 64 KiB",
       hex_record("020000020F40") + ":02FFFE001122\n",
       {0x1F3FE, 0x1F3FF},
       0x1F3FF},
      {"linear 0x0001", hex_record("020000040001") + ":0100050011\n", {0x10005}, 0x10005},
      {"linear 0 first, start records last",
       linear0 + ":0100000011\n" + hex_record("0400000500000000") + hex_record("0400000300000000") +
           ":00000001FF\n",
       {0x0},
       0x0},
      {"records after end of file still load",
       ":0100000011\n:00000001FF\n:0100010022\n",
       {0x0, 0x1},
       0x1},
      // Without extended address records, data that reach a window's end carry on.
      {"window carry without extended records",
       ":02FFFE001122\n:0100000033\n",
       {0xFFFE, 0xFFFF, 0x10000},
       0x10000},
      {"record across a window end",
       ":03FFFF00112233\n:0100000044\n",
       {0xFFFF, 0x10000, 0x10001, 0x10000},
       0x10001},
      {"ending at 0xFFFE stays in its window",
       ":01FFFE0011\n:01FFFF0022\n",
       {0xFFFE, 0xFFFF},
       0xFFFF},
      // With them, addresses follow those records alone.
      {"no carry after a linear record",
       linear0 + ":02FFFE001122\n:0100000033\n",
       {0xFFFE, 0xFFFF, 0x0},
       0xFFFF},
      {"no carry after a segment record",
       segment0 + ":03FFFF00112233\n:0100000044\n",
       {0xFFFF, 0x10000, 0x10001, 0x0},
       0x10001},
      {"a linear record after carried data sets the window",
       ":01FFFF0011\n:0100000022\n" + linear0 + ":0100010033\n",
       {0xFFFF, 0x10000, 0x1},
       0x10000},
      {"lower case, CRLF",
       ":0100ab001143\r\n:010abc002217\r\n:0100010033cb\r\n",
       {0xAB, 0xABC, 0x1},
       0xABC},
      {"no checksum, trailing blanks", ":0100000011 \t\n:0100010022", {0x0, 0x1}, 0x1},
      {"end-of-file character after the last record", ":0100000011\n:00000001FF\x1A", {0x0}, 0x0},
      {"CR alone ends a line", ":0100000011\r:0100010022\r:0100020033", {0x0, 0x1, 0x2}, 0x2},
      {"later record wins", ":0100000011\n:0100000022\n", {0x0, 0x0}, 0x0},
      {"count 0 stores nothing", ":00100000\n:0100020011\n", {0x2}, 0x2},
      {"trailing text ends quietly", ":0100000011\n\n\x1A\nsome notes\n", {0x0}, 0x0},
      {"unknown record type at the end ends quietly",
       ":0100000011\n" + hex_record("0000000A"),
       {0x0},
       0x0},
  };
  for (const PlacementCase& c : cases) {
    const HexLoad result = load(c.text);
    ASSERT_EQ(result.status, HexLoad::Status::Loaded) << c.name;
    EXPECT_EQ(result.highest_address, c.highest) << c.name;
    std::vector<std::uint8_t> expected(image_.size(), 0xFF);
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
      expected[c.addresses[i]] = static_cast<std::uint8_t>(0x11 * (i + 1));
    }
    EXPECT_TRUE(image_ == expected) << c.name;
  }
}

TEST_F(HexLoadTest, NoDataRecordsIsRefused) {
  // Nothing would be programmed but one erased byte: an empty file, an end-of-file
  // record alone, records of no bytes, a binary image or text passed by mistake.
  for (const std::string& text :
       {std::string(""), std::string(":00000001FF\n"), std::string(":00100000\n:00000001FF\n"),
        std::string("\x7F"
                    "ELF\x02\x01\x01\0\0\0",
                    10),
        std::string("just some notes\n")}) {
    const HexLoad result = load(text);
    EXPECT_EQ(result.status, HexLoad::Status::NoData) << text;
    EXPECT_EQ(std::count(image_.begin(), image_.end(), 0xFF), static_cast<long>(image_.size()));
  }
}

TEST_F(HexLoadTest, SizeLimit) {
  EXPECT_EQ(load(":017FFF0011\n", 0x8000).status, HexLoad::Status::Loaded);
  EXPECT_EQ(load(":0180000011\n", 0x8000).status, HexLoad::Status::TooLarge);
  EXPECT_EQ(load(":027FFF001122\n", 0x8000).status, HexLoad::Status::TooLarge);
  // An image linked high is stopped by the size check, not wrapped onto address 0.
  EXPECT_EQ(load(":020000040800F2\n:0100000011\n", 0x40000).status, HexLoad::Status::TooLarge);
}

TEST_F(HexLoadTest, BadRecordBeforeDataIsAnErrorWithItsLine) {
  struct Case {
    std::string text;
    std::size_t line;
  };
  const Case cases[] = {
      {":0100000011\n:0100010G22\n:0100020033\n", 2},
      {":0100000011\n:0100010622\n:0100020033\n", 2},  // unknown type
      {" :0100000011\n:0100010022\n", 1},              // leading blank
      {":0100000011\n:02000100\n:0100020033\n", 2},    // cut short
      {":0100000011\n" + std::string(600, '0') + "\n:0100020033\n", 2},
      // Lines are counted by their ends (CR, LF or CR LF), not in 523-character pieces:
      // a record with a long tail reads its tail as a bad line, still line 1.
      {":0100000011" + std::string(600, ' ') + "\n:0100020033\n", 1},
      {":0100000011\r\n\r\n:0100020033\r\n", 2},
      {":0100000011\r" + std::string(600, 'x') + "\r:0100020033\r", 2},
  };
  for (const Case& c : cases) {
    const HexLoad result = load(c.text);
    EXPECT_EQ(result.status, HexLoad::Status::BadRecord) << c.text.substr(0, 40);
    EXPECT_EQ(result.bad_line, c.line) << c.text.substr(0, 40);
  }
}

// A damaged record line fails the load wherever it stands, also as the last line of
// the file: the file was cut short in a download or garbled on its way.
TEST_F(HexLoadTest, DamagedRecordFailsWhereverItStands) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t line;
  };
  const std::string first = hex_record("0100000011");
  const Case cases[] = {
      {"last record cut short, no end record", first + ":10001000AABBCC", 2},
      {"last record cut in its header", first + ":1000", 2},
      {"a start code alone", first + ":\n", 2},
      {"one digit missing, with checksum", first + ":0200100011223\n" + hex_record("0100200033"),
       2},
      {"one digit missing, no checksum", first + ":02001000112\n", 2},
      {"digits for more bytes than the count", first + ":0100100011223344\n", 2},
      {"digits for fewer bytes than the count", first + ":0300100011\n", 2},
      {"wrong checksum", first + ":0100100011EE\n", 2},
      {"wrong checksum, only record", ":0100000011EF\n", 1},
      {"wrong checksum after the end record", first + ":00000001FF\n:0100100011EE\n", 3},
      {"wrong checksum of an end record", first + ":00000001FE\n", 2},
      {"not a digit in the data", first + ":0100100G11\n", 2},
      {"not a digit after the data", first + ":0100100011ZZ\n", 2},
      {"segment record without its segment", first + hex_record("00000002"), 2},
      {"linear record of three bytes", first + hex_record("03000004000100"), 2},
      {"after trailing text", first + "\nnotes\n:0100100011EE\n", 4},
  };
  for (const Case& c : cases) {
    const HexLoad result = load(c.text);
    EXPECT_EQ(result.status, HexLoad::Status::BadRecord) << c.name;
    EXPECT_EQ(result.bad_line, c.line) << c.name;
  }
}

TEST_F(HexLoadTest, LongLineIsCutAt523Characters) {
  // 255 data bytes: 521 characters and CR LF, 523 in all: read whole.
  std::string body = "FF000000";
  for (int i = 0; i < 255; ++i) body += "5A";
  std::string longest = hex_record(body);
  longest.back() = '\r';  // CR LF in place of the LF
  longest += '\n';
  ASSERT_EQ(longest.size(), kHexLineMax);
  const HexLoad result = load(longest + ":0101000011\n");
  ASSERT_EQ(result.status, HexLoad::Status::Loaded);
  EXPECT_EQ(result.highest_address, 0x100u);
  EXPECT_EQ(image_[0xFE], 0x5A);
}

}  // namespace
}  // namespace flasher
