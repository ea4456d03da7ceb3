// The main window's design, written once: the form and each of its controls, with places
// and sizes in the design's pixels. Both windows (Qt and Win32) build their controls by
// walking it, and their tests check the real windows against it. No widgets, no OS calls.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace quillon {

enum class ControlKind { check_box, combo_box, edit, button, label };

// Left and top within the form's client area, width and height.
struct ControlPlace {
  int left;
  int top;
  int width;
  int height;
};

// The tab order of a control that the keyboard does not stop at.
inline constexpr int kNoTabStop = -1;

struct ControlDesign {
  std::string_view name;
  ControlKind kind;
  ControlPlace place;
  // The control's stop in the keyboard's round from 0 on, kNoTabStop for none.
  int tab_order;
  // The caption, or the text a box shows at start.
  std::string_view text;
  // A combo box's list, in this order, unsorted; it is editable text with a drop-down list
  // whose rows are `item_height` high. Empty and 0 for the other kinds.
  std::span<const std::string_view> items;
  int item_height;
  bool enabled;
  bool visible;
};

struct FormDesign {
  std::string_view caption;
  int client_width;
  int client_height;
  // The design's pixels are pixels at this resolution.
  int pixels_per_inch;
  // The form's font, which every control uses: its face and its height in pixels.
  std::string_view font_name;
  int font_height;
};

// One entry of the file-open dialog's filter: what it is called and which files it lists.
struct FileFilter {
  std::string_view description;
  std::string_view pattern;
};

const FormDesign& form_design();

// Every control of the form, in the order the window class declares them.
std::span<const ControlDesign> control_designs();

// The control of that name; throws std::out_of_range for a name the design lacks.
const ControlDesign& control_design(std::string_view name);

// The controls the keyboard stops at, in tab order, then the others in declaration order:
// the order in which a window whose keyboard round follows creation makes them.
std::vector<const ControlDesign*> controls_in_tab_order();

// OpenDialog1's filter, its one entry.
const FileFilter& open_dialog_filter();

// The kind's name, lower case with underscores ("check_box").
std::string_view kind_name(ControlKind kind);

}  // namespace quillon
