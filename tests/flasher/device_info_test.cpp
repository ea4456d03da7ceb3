#include "flasher/device_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rig.h"
#include "script_port.h"

namespace flasher {
namespace {

using testing::Rig;
using testing::ScriptLink;

TEST(ReadValueAnswer, ByteSequences) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::int32_t value;
  };
  const Case cases[] = {
      {{0xA8, 0x04, 0xAB, 0xCD, 0xEF, 0xAA}, 0xABCDEF},  // 0xAB inside the value is data
      {{0xA8, 0x02, 0x7F, 0xAA}, 0x7F},
      {{0x00, 0xA6, 0xA7, 0xA8, 0x01, 0xAA}, 0},  // stray bytes skipped, count 1
      {{0xA8, 0x03, 0xA5, 0xA8, 0xAA}, 0xA5A8},   // raw value bytes
      {{0xAB}, -2},                               // refused
      {{0x11, 0xAB, 0xA8, 0x01, 0xAA}, -2},       // refused after a stray byte
      {{0xA8, 0xAB, 0x00}, -2},                   // ANS_FAIL taken as a bad count
      {{0xA8, 0x05, 0x00}, -2},
      {{0xA8, 0x00, 0xAA}, -2},
      {{0xA8, 0x02, 0x01, 0x00}, -2},  // closing byte not ANS_SUCCESS
      {{}, -1},
      {{0xA8}, -1},
      {{0xA8, 0x05}, -1},  // a bad count shows only with the next byte
      {{0xA8, 0x04, 0x01, 0x02}, -1},
  };
  for (const Case& c : cases) {
    ScriptLink s;
    for (std::uint8_t b : c.bytes) s.port->answer_at(s.clock.now(), b);
    EXPECT_EQ(read_value_answer(s.link), c.value) << ::testing::PrintToString(c.bytes);
  }
}

TEST(ReadValueAnswer, EachByteWithinFiveTicksOfThePrevious) {
  ScriptLink s;
  // 4 ticks apart: fine, although the whole answer takes 12 ticks.
  s.port->answer_at(start_of_tick(4), ANS_ANSWER);
  s.port->answer_at(start_of_tick(8), 0x02);
  s.port->answer_at(start_of_tick(12), 0x33);
  s.port->answer_at(start_of_tick(16), ANS_SUCCESS);
  EXPECT_EQ(read_value_answer(s.link), 0x33);
  ScriptLink late;
  late.port->answer_at(start_of_tick(5) + Micros(1), ANS_ANSWER);
  EXPECT_EQ(read_value_answer(late.link), -1);
}

TEST(DeviceListPath, ExtensionRule) {
  EXPECT_EQ(device_list_path("/tmp/flasher.EXE"), "/tmp/flasher.DEF");
  EXPECT_EQ(device_list_path("C:\\TEMP\\FLASHER.EXE"), "C:\\TEMP\\FLASHER.DEF");
  EXPECT_EQ(device_list_path("/usr/bin/flasher"), "/usr/bin/flasher.DEF");
  EXPECT_EQ(device_list_path("/opt/x.y/flasher"), "/opt/x.y/flasher.DEF");
}

TEST(DeviceList, Lookup) {
  struct Case {
    const char* text;
    std::uint32_t signature;
    const char* name;  // nullptr: the list's own path
  };
  const Case cases[] = {
      {"00abcdef:Alpha\n", 0xABCDEF, "Alpha"},
      {"  ABCDEF  :   Beta gamma\n", 0xABCDEF, "Beta"},
      {"123:One\nABCDEF : First\nabcdef : Second\n", 0xABCDEF, "First"},
      {"123:One\n456:Two\n", 0xABCDEF, ""},
      {"ABCDEF Nocolon\n", 0xABCDEF, ""},
      {"ABCDEF :\n", 0xABCDEF, ""},
      {"7F:Small\n", 0x7F, "Small"},
      {"7F:Crlf\r\n", 0x7F, "Crlf"},
      {"", 0xABCDEF, nullptr},
  };
  const std::string path = "/opt/flasher.DEF";
  for (const Case& c : cases) {
    EXPECT_EQ(device_name_in(c.text, c.signature, path), c.name ? c.name : path) << c.text;
  }
}

TEST(DeviceList, LongLinesReadInPieces) {
  // A line of 206 characters is read as 199 and then the rest, which can match on its own.
  EXPECT_EQ(device_name_in(std::string(199, ' ') + "12:Tail\n", 0x12, "x.DEF"), "Tail");
}

TEST(DeviceList, BuiltInWhereNoListLiesBesideTheFlasher) {
  // The window runs a copy of the flasher from the temporary folder, without a list file.
  const std::string_view list = builtin_device_list();
  EXPECT_NE(list.find("1E950F : ATmega328P\n"), std::string_view::npos);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 31);
  Rig alone;
  ASSERT_EQ(alone.run({}), 0);
  EXPECT_NE(alone.output().find("\nTarget: 5A4D32 DEMO-MCU\n"), std::string::npos);
  // A list file beside the flasher still wins.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("flasher-list-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "flasher.DEF") << "5A4D32 : FromFile\n";
  Rig beside;
  beside.program_path = (folder / "flasher").string();
  ASSERT_EQ(beside.run({}), 0);
  EXPECT_NE(beside.output().find("\nTarget: 5A4D32 FromFile\n"), std::string::npos);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace flasher
