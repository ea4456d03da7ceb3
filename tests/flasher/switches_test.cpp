/*
 * Runs get_switch over argument lists for the Long, Int, String and Flag kinds, and decode_escape
 * over short texts. Each get_switch check looks at the returned found value, and nearly all also
 * look at the caller's variable, which must keep its old value when nothing is found.
 */
#include "flasher/switches.h"

#include <gtest/gtest.h>

#include "flasher/connection.h"

namespace flasher {
namespace {

Args args_of(std::initializer_list<const char*> words) {
  Args args{"flasher"};
  for (const char* w : words) args.emplace_back(w);
  return args;
}

struct LongCase {
  std::initializer_list<const char*> words;
  int found;
  std::int32_t value;
};

TEST(GetSwitch, LongValuesFirstNumberWins) {
  // A bare -B or one followed by letters does not count, so the search goes on to a later word
  // that holds a number. The number must sit in the same word as the switch. 4294967297 is 2^32 +
  // 1 and wraps to 1.
  const LongCase cases[] = {
      {{"-B"}, 0, 115200},
      {{"-Babc"}, 0, 115200},
      {{"-B", "-B9600"}, 1, 9600},
      {{"-B9600", "-B19200"}, 1, 9600},
      {{"-Bfast", "-B19200"}, 1, 19200},
      {{"-B9600x"}, 1, 9600},
      {{"-B", "9600"}, 0, 115200},
      {{"/b  -42"}, 1, -42},
      {{"-B+7"}, 1, 7},
      {{"-B4294967297"}, 1, 1},
      {{"default.hex", "-X5"}, 0, 115200},
  };
  for (const LongCase& c : cases) {
    std::int32_t value = 115200;
    EXPECT_EQ(get_switch(args_of(c.words), SwitchKind::Long, 'B', value), c.found)
        << *c.words.begin();
    EXPECT_EQ(value, c.value) << *c.words.begin();
  }
}

TEST(GetSwitch, IntWrapsToSixteenBits) {
  std::int16_t port = 1;
  EXPECT_EQ(get_switch(args_of({"-C70000"}), SwitchKind::Int, 'C', port), 1);
  // 70000 is 65536 + 4464, so the port becomes 4464.
  EXPECT_EQ(port, static_cast<std::int16_t>(70000 & 0xFFFF));
  port = 1;
  EXPECT_EQ(get_switch(args_of({"-C"}), SwitchKind::Int, 'C', port), 0);
  EXPECT_EQ(port, 1);
}

TEST(GetSwitch, StringsAndFlags) {
  struct Case {
    std::initializer_list<const char*> words;
    int found;
    const char* value;
  };
  // Unlike a number, an empty string is a valid value: the bare -P wins over the later one.
  const Case cases[] = {
      {{"-P", "-Pdefault.hex"}, 1, ""},      {{"-pdefault.hex"}, 1, "default.hex"},
      {{"/Pdefault.hex"}, 1, "default.hex"}, {{"-Program.hex"}, 1, "rogram.hex"},
      {{"default.hex"}, 0, "unchanged"},
  };
  for (const Case& c : cases) {
    std::string value = "unchanged";
    EXPECT_EQ(get_switch(args_of(c.words), SwitchKind::String, 'P', value), c.found);
    EXPECT_EQ(value, c.value);
  }
  // 7 is neither flag result, so the 0 below proves a write.
  std::int16_t flag = 7;
  EXPECT_EQ(get_switch(args_of({"-?-"}), SwitchKind::Flag, '?', flag), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(get_switch(args_of({"x", "/d"}), SwitchKind::Flag, 'D', flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(get_switch(args_of({"-"}), SwitchKind::Flag, 'D', flag), 0);
}

TEST(DecodeEscape, Values) {
  struct Case {
    const char* text;
    std::int16_t value;
  };
  // No leading backslash gives -1, too few characters after it give -2. Otherwise each character
  // minus '0' is a digit in base 8, without a range check: '/' counts as -1, so \0/0 gives (0 * 8
  // - 1) * 8 + 0 = -8.
  const Case cases[] = {
      {"A", -1},
      {"\\", -2},
      {"\\12", -2},
      {"\\101", 'A'},
      {"\\377", 0377},
      {"\\134", '\\'},
      {"\\777", 511},
      {"\\000", 0},
      {"\\0/0", -8},
      {"\\9AB", (9 * 8 + 17) * 8 + 18},
      {"\\\xC0\x30\x30", static_cast<std::int16_t>(((0xC0 - 256 - 48) * 8) * 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_escape(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace flasher
