// Writes the main window's design as JSON, for the tests that are not C++ (the Win32
// window's tests under Wine check the real window against it).
//
// usage: quillon_design_dump [FILE]    (standard output without FILE)
//
// {"form": {"caption", "client": [w, h], "pixels_per_inch", "font_name", "font_height"},
//  "open_dialog_filter": {"description", "pattern"},
//  "controls": [{"name", "kind", "place": [left, top, width, height], "tab_order" (-1 for
//  none), "text", "items", "item_height", "enabled", "visible"}, ...]}
// with the controls in the order the window class declares them.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "frontend/core/window_design.h"
#include "tests/support/json_text.h"

namespace {

using test_support::json_bool;
using test_support::json_text;

using quillon::ControlDesign;

std::string control_json(const ControlDesign& control) {
  std::string items;
  for (const std::string_view item : control.items) {
    items += (items.empty() ? "" : ", ") + json_text(item);
  }
  const quillon::ControlPlace& place = control.place;
  return "{\"name\": " + json_text(control.name) +
         ", \"kind\": " + json_text(quillon::kind_name(control.kind)) + ", \"place\": [" +
         std::to_string(place.left) + ", " + std::to_string(place.top) + ", " +
         std::to_string(place.width) + ", " + std::to_string(place.height) +
         "], \"tab_order\": " + std::to_string(control.tab_order) +
         ", \"text\": " + json_text(control.text) + ", \"items\": [" + items +
         "], \"item_height\": " + std::to_string(control.item_height) +
         ", \"enabled\": " + json_bool(control.enabled) +
         ", \"visible\": " + json_bool(control.visible) + "}";
}

std::string design_json() {
  const quillon::FormDesign& form = quillon::form_design();
  const quillon::FileFilter& filter = quillon::open_dialog_filter();
  std::string controls;
  for (const ControlDesign& control : quillon::control_designs()) {
    controls += (controls.empty() ? "\n  " : ",\n  ") + control_json(control);
  }
  return "{\"form\": {\"caption\": " + json_text(form.caption) + ", \"client\": [" +
         std::to_string(form.client_width) + ", " + std::to_string(form.client_height) +
         "], \"pixels_per_inch\": " + std::to_string(form.pixels_per_inch) +
         ", \"font_name\": " + json_text(form.font_name) +
         ", \"font_height\": " + std::to_string(form.font_height) + "},\n" +
         " \"open_dialog_filter\": {\"description\": " + json_text(filter.description) +
         ", \"pattern\": " + json_text(filter.pattern) + "},\n \"controls\": [" + controls + "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: quillon_design_dump [FILE]\n";
    return 2;
  }
  const std::string json = design_json();
  if (argc == 1) {
    std::cout << json;
    return std::cout.good() ? 0 : 1;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << json;
  file.close();
  if (!file) {
    std::cerr << "quillon_design_dump: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
