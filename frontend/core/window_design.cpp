#include "frontend/core/window_design.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "flasher/com_ports.h"
#include "frontend/core/downloader.h"

namespace quillon {
namespace {

constexpr std::array<std::string_view, 6> kBaudRates{"9600",  "14400", "19200",
                                                     "38400", "57600", "115200"};
// The flasher's COM1 to COM4.
constexpr const auto& kPorts = flasher::kComNames;
constexpr int kItemHeight = 13;

// The font height follows from 72 points to the inch: 8 * 96 / 72 = 10.67, rounded to 11 pixels.
constexpr FormDesign kForm{.caption = kWindowCaption,
                           .client_width = 433,
                           .client_height = 204,
                           .pixels_per_inch = 96,
                           .font_name = "Tahoma",
                           .font_height = 11};  // 8 points at 96 pixels per inch

constexpr ControlKind kCheckBox = ControlKind::check_box;
constexpr ControlKind kComboBox = ControlKind::combo_box;
constexpr ControlKind kEdit = ControlKind::edit;
constexpr ControlKind kButton = ControlKind::button;
constexpr ControlKind kLabel = ControlKind::label;
constexpr bool kEnabled = true;
constexpr bool kDisabled = false;
constexpr bool kShown = true;
constexpr bool kHidden = false;

// clang-format off
// Each control: name, kind, {left, top, width, height}, tab order, text;
// items, item height, enabled, shown.
constexpr std::array<ControlDesign, 9> kControls{{
  {"CheckBox1", kCheckBox, {208,  33, 105, 17}, 0,          "Verify Programing",
   {},         0,           kEnabled,  kShown},
  {"ComboBox1", kComboBox, {  8,  31,  97, 21}, 1,          "Baud rate",
   kBaudRates, kItemHeight, kEnabled,  kShown},
  {"ComboBox2", kComboBox, {111,  31,  89, 21}, 2,          "COM port",
   kPorts,     kItemHeight, kEnabled,  kShown},
  // Disabled: it shows the chosen file, and the user cannot type into it.
  {"Edit1",     kEdit,     {  8,  80, 417, 21}, 3,          "",
   {},         0,           kDisabled, kShown},
  {"Button1",   kButton,   {350, 107,  75, 25}, 4,          "Browse",
   {},         0,           kEnabled,  kShown},
  {"Button2",   kButton,   {  8, 152, 417, 42}, 5,          "Flash",
   {},         0,           kEnabled,  kShown},
  {"Label1",    kLabel,    {  8,  64,  40, 13}, kNoTabStop, "Hex file:",
   {},         0,           kEnabled,  kShown},
  // Never shown: the change handlers write the setting they have just set into it.
  {"Label2",    kLabel,    {320,  16,  31, 13}, kNoTabStop, "Label2",
   {},         0,           kEnabled,  kHidden},
  {"Button3",   kButton,   {390,   1,  42, 21}, 6,          "About",
   {},         0,           kEnabled,  kShown},
}};
// clang-format on

constexpr FileFilter kOpenDialogFilter{".hex file", "*.hex"};

}  // namespace

const FormDesign& form_design() {
  return kForm;
}

std::span<const ControlDesign> control_designs() {
  return kControls;
}

// Names must match in case too: "button1" does not find "Button1".
const ControlDesign& control_design(std::string_view name) {
  const auto found = std::find_if(kControls.begin(), kControls.end(),
                                  [name](const ControlDesign& c) { return c.name == name; });
  if (found == kControls.end()) {
    throw std::out_of_range("The window has no control named " + std::string(name));
  }
  return *found;
}

std::vector<const ControlDesign*> controls_in_tab_order() {
  std::vector<const ControlDesign*> order;
  order.reserve(kControls.size());
  for (const ControlDesign& control : kControls) order.push_back(&control);
  // The sort is stable because controls without a stop compare as equal and must keep their
  // declaration order. Button3 (6) moves up behind Button2 (5), and Label1 and Label2 end the list
  // in that order.
  std::stable_sort(order.begin(), order.end(), [](const ControlDesign* a, const ControlDesign* b) {
    const bool a_stops = a->tab_order != kNoTabStop;
    const bool b_stops = b->tab_order != kNoTabStop;
    // Decided before the numbers are compared: kNoTabStop is -1 and would otherwise sort ahead of
    // stop 0.
    if (a_stops != b_stops) return a_stops;
    return a_stops && a->tab_order < b->tab_order;
  });
  return order;
}

const FileFilter& open_dialog_filter() {
  return kOpenDialogFilter;
}

std::string_view kind_name(ControlKind kind) {
  switch (kind) {
    case ControlKind::check_box:
      return "check_box";
    case ControlKind::combo_box:
      return "combo_box";
    case ControlKind::edit:
      return "edit";
    case ControlKind::button:
      return "button";
    case ControlKind::label:
      return "label";
  }
  // Reached only by a value that is none of the enumerators. Without a default case, compilers can
  // warn when a new kind lacks a name.
  return "";
}

}  // namespace quillon
