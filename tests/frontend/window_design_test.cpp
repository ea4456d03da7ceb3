// The window's design holds together: what both windows build from it must be a window a
// user can work (one keyboard round without gaps, every control inside the form, lists
// only where there are boxes to drop them).
#include "frontend/core/window_design.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace quillon {
namespace {

// The set catches a name used twice; the lookup by name must lead back to the same design.
TEST(WindowDesign, NamesAreUniqueAndEachIsFoundByItsName) {
  std::set<std::string_view> names;
  for (const ControlDesign& control : control_designs()) {
    EXPECT_TRUE(names.insert(control.name).second) << control.name;
    // Addresses are compared, so an equal copy would not pass: the lookup has to return the
    // element of control_designs() itself.
    EXPECT_EQ(&control_design(control.name), &control);
  }
  // The file dialog has no entry among the controls, and an unknown or empty name throws instead
  // of giving some default design.
  EXPECT_THROW(control_design("OpenDialog1"), std::out_of_range);
  EXPECT_THROW(control_design(""), std::out_of_range);
}

TEST(WindowDesign, TheKeyboardRoundHasNoGapsAndLabelsAreNotInIt) {
  std::set<int> stops;
  for (const ControlDesign& control : control_designs()) {
    if (control.kind == ControlKind::label) {
      EXPECT_EQ(control.tab_order, kNoTabStop) << control.name;
    }
    if (control.tab_order != kNoTabStop) {
      EXPECT_TRUE(stops.insert(control.tab_order).second) << control.name;
    }
  }
  // begin() and rbegin() of an empty set must not be dereferenced, so the test ends here without
  // stops.
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(*stops.begin(), 0);
  // Distinct numbers from 0 up to size - 1 leave no gap: stops 0, 1, 3 would have the largest 3
  // where 3 - 1 = 2 is expected.
  EXPECT_EQ(*stops.rbegin(), static_cast<int>(stops.size()) - 1);
}

TEST(WindowDesign, TabOrderFirstThenTheRestInDeclarationOrder) {
  const std::vector<const ControlDesign*> order = controls_in_tab_order();
  ASSERT_EQ(order.size(), control_designs().size());
  std::size_t i = 0;
  // The index is kept after this loop: the second loop goes on at the first control without a tab
  // stop.
  for (; i < order.size() && order[i]->tab_order != kNoTabStop; ++i) {
    EXPECT_EQ(order[i]->tab_order, static_cast<int>(i)) << order[i]->name;
  }
  const ControlDesign* previous = nullptr;
  for (; i < order.size(); ++i) {
    EXPECT_EQ(order[i]->tab_order, kNoTabStop) << order[i]->name;
    // A lower address stands for an earlier declaration, which holds while the designs lie in one
    // contiguous sequence.
    if (previous != nullptr) {
      EXPECT_LT(previous, order[i]) << order[i]->name;
    }
    previous = order[i];
  }
}

TEST(WindowDesign, EveryControlLiesInsideTheClientArea) {
  const FormDesign& form = form_design();
  for (const ControlDesign& control : control_designs()) {
    const ControlPlace& place = control.place;
    EXPECT_GE(place.left, 0) << control.name;
    EXPECT_GE(place.top, 0) << control.name;
    EXPECT_GT(place.width, 0) << control.name;
    EXPECT_GT(place.height, 0) << control.name;
    // The edges may touch: left 90 and width 10 still fit a client width of 100.
    EXPECT_LE(place.left + place.width, form.client_width) << control.name;
    EXPECT_LE(place.top + place.height, form.client_height) << control.name;
  }
}

TEST(WindowDesign, OnlyComboBoxesHaveListsAndRows) {
  for (const ControlDesign& control : control_designs()) {
    // Comparing with the flag checks both directions: a combo box without items fails just as a
    // label with items does.
    const bool combo = control.kind == ControlKind::combo_box;
    EXPECT_EQ(!control.items.empty(), combo) << control.name;
    EXPECT_EQ(control.item_height > 0, combo) << control.name;
  }
}

TEST(WindowDesign, KindNamesAreDistinct) {
  const std::set<std::string_view> names{
      kind_name(ControlKind::check_box), kind_name(ControlKind::combo_box),
      kind_name(ControlKind::edit), kind_name(ControlKind::button), kind_name(ControlKind::label)};
  // Equal names would fall together in the set and leave fewer than five.
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(names.count(""), 0u);
}

}  // namespace
}  // namespace quillon
