// The COM ports, in one place: COM1 to COM4 with the I/O bases of their UARTs on a PC,
// which the connection chooses from; the names of COM numbers; and which device stands
// for COM n on this machine (ComMap), decided alike on every OS: the device that
// FLASHER_COM<n> names, else the n-th port of the machine's own numbering. The map says
// COM n the one way ("COM1 = /dev/ttyACM0 (Arduino Uno)") for -L, the errors and the
// window's tooltips. No OS calls: each OS hands its ports in (linux_com_map.h,
// win32_com_map.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flasher/platform/serial_port.h"

namespace flasher {

// The I/O bases of COM1 to COM4.
inline constexpr std::uint16_t kComTable[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// How many COM ports the switches, the window and the variables know: COM1 to COM4.
inline constexpr int kComPortCount = static_cast<int>(std::size(kComTable));

// A port the link can be set to: COM n with its UART's I/O base, or the built-in target.
struct ComPort {
  int number;
  std::uint16_t io_base;
};

// The port the -D switch leaves the link at: no COM port lies at its base, so the link
// opens the built-in simulated target instead.
inline constexpr ComPort kBuiltinTargetPort{kBuiltinTarget, 0};

// COM n of the table; nullopt for a number outside 1 to kComPortCount.
constexpr std::optional<ComPort> com_port(int number) {
  if (number < 1 || number > kComPortCount) return std::nullopt;
  return ComPort{number, kComTable[number - 1]};
}

// "COM3", for any number (an OS may number its ports beyond the table).
std::string com_name(int number);

// The names of COM1 to COM4 as constants, for lists that are constants (the window's).
inline constexpr std::string_view kComPrefix = "COM";
namespace com_names_detail {
static_assert(kComPortCount <= 9, "the names below are written with one digit");
inline constexpr std::size_t kNameLength = kComPrefix.size() + 1;
inline constexpr auto kChars = [] {
  std::array<std::array<char, kNameLength>, kComPortCount> names{};
  for (int i = 0; i < kComPortCount; ++i) {
    for (std::size_t c = 0; c < kComPrefix.size(); ++c) names[i][c] = kComPrefix[c];
    names[i][kComPrefix.size()] = static_cast<char>('1' + i);
  }
  return names;
}();
}  // namespace com_names_detail
inline constexpr auto kComNames = [] {
  std::array<std::string_view, kComPortCount> names{};
  for (int i = 0; i < kComPortCount; ++i) {
    names[i] = std::string_view(com_names_detail::kChars[i].data(), com_names_detail::kNameLength);
  }
  return names;
}();

// "FLASHER_COM3": the variable that names the device of COM n.
std::string com_variable_name(int number);

// The value of FLASHER_COM<n> in the environment: nullopt where it is unset, "" where it
// is set but empty.
using ComVariable = std::function<std::optional<std::string>(int number)>;
std::optional<std::string> com_variable(int number);

// What a Windows device's name begins with: \\.\COM7.
inline constexpr std::string_view kWindowsDevicePrefix = "\\\\.\\";

// The device a FLASHER_COM<n> value names on Windows: "COM7" stands for \\.\COM7, so
// that scripts and IDEs whose port is above COM4 reach it; a device path (\\.\CNCA0) is
// taken as it is.
std::string windows_device(const std::string& value);

// COM n and the device that stands for it.
struct ComEntry {
  int number = 0;
  std::string device;
  // What the machine says the device is: the USB product, "UART" for an on-board port,
  // the driver's device name on Windows. Unused where a variable names the device.
  std::string description;
  // FLASHER_COM<n> named the device (hints then never tell the user to set it).
  bool from_variable = false;
};

// "COM1 = /dev/ttyACM0 (Arduino Uno)"; "COM2 = /tmp/ttySIM (FLASHER_COM2)".
std::string describe(const ComEntry& entry);

// Which device stands for each COM number.
class ComMap {
 public:
  // How the OS names the device a variable's value stands for ("COM7" is \\.\COM7 on
  // Windows); the value itself where that is null.
  using DeviceNamed = std::string (*)(const std::string& value);

  // `own`: the machine's ports, each with the COM number the OS gives it, in any order.
  // FLASHER_COM1 to FLASHER_COM4 come from `variable`.
  explicit ComMap(std::vector<ComEntry> own, ComVariable variable = com_variable,
                  DeviceNamed device_named = nullptr);

  // COM n: the device FLASHER_COM<n> names, else the machine's own COM n; nullopt for
  // neither, and where FLASHER_COM<n> is empty.
  std::optional<ComEntry> find(int number) const;

  // COM n as find tells it. Throws PortError where FLASHER_COM<n> is empty, and, with
  // nothing there, PortError naming what is present.
  ComEntry resolve(int number) const;
  // The same, with `unlisted` where nothing is there: for an OS that opens a COM number
  // it does not list (Windows), and tells itself whether a port is there.
  ComEntry resolve_or(int number, ComEntry unlisted) const;

  // Every COM number that stands for a device, by number.
  std::vector<ComEntry> entries() const;

  // COM n in a line: "COM1 = /dev/ttyACM0 (Arduino Uno)", or why nothing is there
  // ("COM3: no such port").
  std::string line(int number) const;

  // The map, a line a COM number, as "flasher -L" prints it: every number that stands
  // for a device or is refused (an empty variable); a line saying so for none.
  std::string listing() const;

  // "COM3: no such port. Present: COM1 = /dev/ttyACM0 (Arduino Uno), ...": the entries.
  std::string no_such_port(int number) const;

  // "Present: COM1 = ..., COM2 = ...": the entries, as no_such_port lists them, but for
  // COM `leaving_out` (the one that failed); "" for none.
  std::string present(int leaving_out = 0) const;

 private:
  bool variable_empty(int number) const;
  // find, but throws PortError where FLASHER_COM<n> is empty.
  std::optional<ComEntry> find_allowed(int number) const;
  // COM n's line where it stands for a device or is refused; nullopt for nothing there.
  std::optional<std::string> listed_line(int number) const;
  std::vector<int> numbers() const;

  std::vector<ComEntry> own_;
  ComVariable variable_;
  DeviceNamed device_named_;
};

}  // namespace flasher
