// The rule of the window's combo boxes: what typing proposes, and what the value is.
// (Both real windows are checked against one table of keys: typing_cases.json.)
#include "frontend/core/completing_box.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace quillon {
namespace {

constexpr std::array<std::string_view, 4> kPorts{"COM1", "COM2", "COM3", "COM4"};
// The order matters: "1" begins both 14400 and 115200, and the table below expects the earlier one
// to be proposed.
constexpr std::array<std::string_view, 3> kRates{"9600", "14400", "115200"};

TEST(CompletingBox, StartsWithItsTextAndNoItem) {
  // The start text is returned by value() although it is no item, so value() alone does not tell a
  // prompt from a choice; item() stays at -1.
  const CompletingBox box(kPorts, "COM port");
  EXPECT_EQ(box.value(), "COM port");
  EXPECT_EQ(box.shown(), "COM port");
  EXPECT_EQ(box.item(), -1);
  EXPECT_FALSE(box.proposing());
}

TEST(CompletingBox, WhatTypingAndTakingLeave) {
  struct Case {
    const char* name;
    // A span only points into kPorts or kRates; it stays valid because those arrays live as long
    // as the program.
    std::span<const std::string_view> items;
    std::function<void(CompletingBox&)> act;
    std::string value, shown;
    int item;
  };
  // While a proposal is open, value keeps what was typed and item is -1: "c" shows as "cOM1", the
  // typed letter plus the rest of the item. Only take() turns it into the item's own spelling,
  // "COM1". Text typed whole keeps its case, so "com3" is item 2 with value "com3". The second
  // argument of typed() is false for a deletion.
  const Case cases[] = {
      {"a completion is proposed, in what was typed", kPorts,
       [](CompletingBox& b) { b.typed("c", true); }, "c", "cOM1", -1},
      {"the first item that fits is proposed", kRates, [](CompletingBox& b) { b.typed("1", true); },
       "1", "14400", -1},
      {"a proposal taken is the item", kPorts,
       [](CompletingBox& b) { b.typed("co", true), b.take(); }, "COM1", "COM1", 0},
      {"typed on past every item", kPorts, [](CompletingBox& b) { b.typed("COM7", true); }, "COM7",
       "COM7", -1},
      {"an item typed whole, in another case", kPorts,
       [](CompletingBox& b) { b.typed("com3", true); }, "com3", "com3", 2},
      {"a deletion proposes nothing", kPorts, [](CompletingBox& b) { b.typed("C", false); }, "C",
       "C", -1},
      {"nothing left proposes nothing", kRates, [](CompletingBox& b) { b.typed("", true); }, "", "",
       -1},
      {"what is not taken is dropped by the next key", kPorts,
       [](CompletingBox& b) { b.typed("c", true), b.typed("c7", true); }, "c7", "c7", -1},
      {"a pick drops the proposal", kPorts,
       [](CompletingBox& b) { b.typed("c", true), b.picked(3); }, "COM4", "COM4", 3},
      {"a pick of no item changes nothing", kPorts,
       [](CompletingBox& b) { b.picked(1), b.picked(-1), b.picked(4); }, "COM2", "COM2", 1},
      {"taking without a proposal keeps what was typed", kPorts,
       [](CompletingBox& b) { b.typed("COM7", true), b.take(); }, "COM7", "COM7", -1},
  };
  for (const Case& c : cases) {
    CompletingBox box(c.items, "");
    c.act(box);
    EXPECT_EQ(box.value(), c.value) << c.name;
    EXPECT_EQ(box.shown(), c.shown) << c.name;
    EXPECT_EQ(box.item(), c.item) << c.name;
    // No column is needed for this: a proposal is open exactly when the shown text goes beyond the
    // value.
    EXPECT_EQ(box.proposing(), c.value != c.shown) << c.name;
  }
}

// The steps share one box and build on each other. Typing "c" gives up item 1, so taking the
// proposal is a change to item 0, and picking 0 afterwards is none.
TEST(CompletingBox, ChangesThatCountAsChanges) {
  CompletingBox box(kPorts, "COM port");
  EXPECT_TRUE(box.picked(1));
  EXPECT_FALSE(box.picked(1));  // the same item again
  EXPECT_FALSE(box.take());     // nothing proposed
  box.typed("c", true);
  EXPECT_TRUE(box.take());
  EXPECT_FALSE(box.take());
  EXPECT_FALSE(box.picked(0));  // COM1, taken already
}

}  // namespace
}  // namespace quillon
