/*
 * Turns COM numbers into devices and into the texts that describe them. Lookups meet in find,
 * which asks the variable first and then the ports handed to the constructor; resolve and
 * resolve_or put find_allowed in front, so that an empty variable throws instead of passing for an
 * absent port. Listings walk numbers() and look each one up in turn. The port list is fixed at
 * construction, but the variable is asked again on each lookup, so two calls can differ if its
 * answer changes.
 */
#include "flasher/com_ports.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace flasher {
namespace {

// Refused rather than taken as unset: a script whose variable came out empty must not
// reach the machine's own COM n, which may be another board.
std::string empty_variable(int number) {
  return com_name(number) + ": " + com_variable_name(number) +
         " is set but empty; it must name the port's device, or be unset";
}

}  // namespace

std::string com_name(int number) {
  return std::string(kComPrefix) + std::to_string(number);
}

std::string com_variable_name(int number) {
  return "FLASHER_" + com_name(number);
}

std::optional<std::string> com_variable(int number) {
  const char* value = std::getenv(com_variable_name(number).c_str());
  // Unset and empty must stay apart: unset falls back to the machine's own port, while empty is
  // refused.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string windows_device(const std::string& value) {
  return value.starts_with("\\\\") ? value : std::string(kWindowsDevicePrefix) + value;
}

std::string describe(const ComEntry& entry) {
  return com_name(entry.number) + " = " + entry.device + " (" +
         (entry.from_variable ? com_variable_name(entry.number) : entry.description) + ")";
}

ComMap::ComMap(std::vector<ComEntry> own, ComVariable variable, DeviceNamed device_named)
    : own_(std::move(own)), variable_(std::move(variable)), device_named_(device_named) {}

// False for a number outside the table, without asking the variable.
bool ComMap::variable_empty(int number) const {
  if (!com_port(number)) return false;
  const std::optional<std::string> value = variable_(number);
  return value && value->empty();
}

std::optional<ComEntry> ComMap::find(int number) const {
  // Only the numbers the switches reach have a variable.
  if (com_port(number)) {
    if (const std::optional<std::string> value = variable_(number)) {
      // Returns here rather than falling through to own_, so an empty variable hides the machine's
      // port of that number.
      if (value->empty()) return std::nullopt;
      // The description stays empty because describe shows the variable's name when from_variable
      // is set.
      return ComEntry{number, device_named_ != nullptr ? device_named_(*value) : *value, "", true};
    }
  }
  for (const ComEntry& entry : own_) {
    if (entry.number == number) return entry;
  }
  return std::nullopt;
}

std::optional<ComEntry> ComMap::find_allowed(int number) const {
  // Must come before find, whose nullopt no longer tells an empty variable from a missing port.
  if (variable_empty(number)) throw PortError(empty_variable(number));
  return find(number);
}

ComEntry ComMap::resolve(int number) const {
  if (std::optional<ComEntry> entry = find_allowed(number)) return *entry;
  throw PortError(no_such_port(number));
}

// `unlisted` stands in for a missing port alone; an empty variable still throws.
ComEntry ComMap::resolve_or(int number, ComEntry unlisted) const {
  if (std::optional<ComEntry> entry = find_allowed(number)) return *entry;
  return unlisted;
}

std::vector<int> ComMap::numbers() const {
  std::vector<int> numbers;
  for (int n = 1; n <= kComPortCount; ++n) numbers.push_back(n);
  for (const ComEntry& entry : own_) numbers.push_back(entry.number);
  // unique drops neighbouring duplicates only, hence the sort: own ports 7 and 1 give 1, 2, 3, 4,
  // 7, 1, which ends as 1, 2, 3, 4, 7.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

std::vector<ComEntry> ComMap::entries() const {
  std::vector<ComEntry> entries;
  for (const int number : numbers()) {
    if (std::optional<ComEntry> entry = find(number)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::string> ComMap::listed_line(int number) const {
  if (variable_empty(number)) return empty_variable(number);
  if (const std::optional<ComEntry> entry = find(number)) return describe(*entry);
  return std::nullopt;
}

std::string ComMap::line(int number) const {
  return listed_line(number).value_or(com_name(number) + ": no such port");
}

std::string ComMap::listing() const {
  std::string text;
  for (const int number : numbers()) {
    // Goes through listed_line, not entries(), which would leave out the refused numbers.
    if (const std::optional<std::string> shown = listed_line(number)) text += *shown + "\n";
  }
  return text.empty() ? "No serial port is present.\n" : text;
}

std::string ComMap::present(int leaving_out) const {
  std::string text;
  for (const ComEntry& entry : entries()) {
    // The prefix depends on the text so far, not on the position, so it still comes out right when
    // the first entry is the one left out.
    if (entry.number != leaving_out) text += (text.empty() ? "Present: " : ", ") + describe(entry);
  }
  return text;
}

std::string ComMap::no_such_port(int number) const {
  const std::string present_ports = present();
  if (present_ports.empty()) {
    return com_name(number) + ": no such port. No serial port is present: plug the adapter in, " +
           "or set " + com_variable_name(number) + " to its device";
  }
  return com_name(number) + ": no such port. " + present_ports;
}

}  // namespace flasher
