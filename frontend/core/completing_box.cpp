#include "frontend/core/completing_box.h"

#include "frontend/core/downloader.h"
#include "frontend/core/window_design.h"

namespace quillon {
namespace {

bool starts_without_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_upper(std::string(text.substr(0, prefix.size()))) ==
                                             ascii_upper(std::string(prefix));
}

}  // namespace

CompletingBox::CompletingBox(std::span<const std::string_view> items, std::string_view text)
    : items_(items.begin(), items.end()), value_(text) {}

void CompletingBox::typed(std::string_view text, bool may_complete) {
  value_ = text;
  proposed_ = -1;
  if (!may_complete || text.empty()) return;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!starts_without_case(items_[i], text)) continue;
    // Typed whole, the item proposes nothing more.
    if (items_[i].size() > text.size()) proposed_ = static_cast<int>(i);
    return;
  }
}

bool CompletingBox::picked(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return false;
  const std::string& item = items_[static_cast<std::size_t>(index)];
  const bool changed = value_ != item || proposing();
  value_ = item;
  proposed_ = -1;
  return changed;
}

bool CompletingBox::take() {
  if (!proposing()) return false;
  value_ = items_[static_cast<std::size_t>(proposed_)];
  proposed_ = -1;
  return true;
}

int CompletingBox::item() const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].size() == value_.size() && starts_without_case(items_[i], value_)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string CompletingBox::shown() const {
  if (!proposing()) return value_;
  return value_ + items_[static_cast<std::size_t>(proposed_)].substr(value_.size());
}

CompletingBox completing_box_of(std::string_view box_name) {
  const ControlDesign& design = control_design(box_name);
  return CompletingBox(design.items, design.text);
}

}  // namespace quillon
