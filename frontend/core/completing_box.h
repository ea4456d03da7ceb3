// An editable box whose typing completes from its list: what the box shows and what its
// setting is while and after the user types. Both windows' combo boxes follow it, so
// that the same keys give the same setting in either window.
//
// Typing at the end of the text shows the first item that starts with the typed text
// (letter case aside), its untyped rest selected so that typing on replaces it. That
// completion is only proposed: the box's value stays what was typed until the user takes
// the completion, with Return or by leaving the box. Deleting, or typing anywhere but at
// the end, proposes nothing. Picking an item from the list makes it the value at once.
// The value names an item when it is that item's text, letter case aside; typed "COM7"
// names none, so a port chosen before stays chosen.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

class CompletingBox {
 public:
  // The box's items in their order, and the text it shows at start.
  CompletingBox(std::span<const std::string_view> items, std::string_view text);

  // The user's typing left `text` in the box. `may_complete`: the caret is at the end of
  // it and the change was no deletion. Always a change of the value.
  void typed(std::string_view text, bool may_complete);
  // The user picked item `index` from the list (below 0: none). True when the value
  // changed.
  bool picked(int index);
  // The user took what the box shows (Return, or leaving the box). True when that changed
  // the value: a completion was proposed.
  bool take();

  // What the setting follows: what was typed, or the item picked or taken.
  const std::string& value() const { return value_; }
  // The item the value names, -1 for none.
  int item() const;
  // A completion is shown and not yet taken.
  bool proposing() const { return proposed_ >= 0; }
  // What the box shows: the value, then the untyped rest of a proposed completion. The
  // rest is what the box has selected, from value().size() on (a completion is ASCII, as
  // the items are, so counting bytes counts characters).
  std::string shown() const;

 private:
  std::vector<std::string> items_;
  std::string value_;
  int proposed_ = -1;  // the item proposed as the completion, -1 for none
};

// The typing of the window design's box of that name as the window starts it: its items,
// its first text.
CompletingBox completing_box_of(std::string_view box_name);

}  // namespace quillon
