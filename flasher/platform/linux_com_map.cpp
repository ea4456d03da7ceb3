#include "flasher/platform/linux_com_map.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

namespace flasher {
namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs file, without its line end; "" when it cannot be read.
std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Compares texts with their runs of digits as numbers: ttyS2 before ttyS10, and
// usb-0:2 before usb-0:10.
bool natural_less(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      const std::string na = a.substr(i, ei - i);
      const std::string nb = b.substr(j, ej - j);
      const std::size_t la = na.find_first_not_of('0');
      const std::size_t lb = nb.find_first_not_of('0');
      const std::string va = la == std::string::npos ? "" : na.substr(la);
      const std::string vb = lb == std::string::npos ? "" : nb.substr(lb);
      if (va.size() != vb.size()) return va.size() < vb.size();
      if (va != vb) return va < vb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// What stands behind a tty, as its sysfs entry tells. The kernel's drivers name their
// ports: ttyS* are on-board ports of the serial core, which makes a node for every UART
// it might have and reports its type in sysfs (0, PORT_UNKNOWN, where no UART answered);
// ttyUSB* are the USB serial core's (FTDI, CH340, CP210x, PL2303) and ttyACM* the modem
// class driver's (most Arduino boards). The USB drivers report no type that means
// anything here (they answer TIOCGSERIAL with PORT_UNKNOWN for a working adapter).
enum class TtyKind { on_board_uart, on_board_without_uart, usb, other };

TtyKind tty_kind(const std::string& name, const fs::path& sys_tty) {
  if (starts_with(name, "ttyS")) {
    const std::string type = first_line(sys_tty / "type");
    return !type.empty() && type != "0" ? TtyKind::on_board_uart : TtyKind::on_board_without_uart;
  }
  if (starts_with(name, "ttyUSB") || starts_with(name, "ttyACM")) return TtyKind::usb;
  return TtyKind::other;
}

// The USB product name of a ttyUSB or ttyACM port: the USB device is the first of the
// port's sysfs parents that has one.
std::string usb_product(const fs::path& tty) {
  std::error_code error;
  fs::path device = fs::canonical(tty / "device", error);
  if (error) return "USB serial port";
  for (int level = 0; level < 4 && device.has_relative_path(); ++level) {
    std::string product = first_line(device / "product");
    if (!product.empty()) return product;
    device = device.parent_path();
  }
  return "USB serial port";
}

// Each USB port's place on the bus, from the links in /dev/serial/by-path; a port without
// one (no udev) falls back to its sysfs path, which holds the same bus place.
std::map<std::string, std::string> usb_places(const fs::path& root) {
  std::map<std::string, std::string> places;
  std::error_code error;
  for (const fs::directory_entry& link :
       fs::directory_iterator(root / "dev/serial/by-path", error)) {
    std::error_code link_error;
    const fs::path target = fs::read_symlink(link.path(), link_error);
    if (!link_error) places[target.filename().string()] = link.path().filename().string();
  }
  return places;
}

struct Found {
  std::string name;
  std::string order;  // what the port is sorted by within its kind
  PresentPort port;
};

void sort_found(std::vector<Found>& found) {
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return natural_less(a.order, b.order); });
}

}  // namespace

std::vector<PresentPort> present_serial_ports(const std::string& root) {
  const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
  const std::map<std::string, std::string> places = usb_places(base);
  std::vector<Found> on_board;
  std::vector<Found> usb;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(base / "sys/class/tty", error)) {
    const std::string name = entry.path().filename().string();
    const fs::path node = base / "dev" / name;
    std::error_code exists_error;
    if (!fs::exists(node, exists_error)) continue;
    const std::string device = "/dev/" + name;
    const TtyKind kind = tty_kind(name, entry.path());
    if (kind == TtyKind::on_board_uart) {
      on_board.push_back({name, name, {device, "UART"}});
    } else if (kind == TtyKind::usb) {
      const auto place = places.find(name);
      std::error_code path_error;
      const std::string order =
          place != places.end() ? "0" + place->second
                                : "1" + fs::canonical(entry.path() / "device", path_error).string();
      usb.push_back({name, order, {device, usb_product(entry.path())}});
    }
  }
  sort_found(on_board);
  sort_found(usb);
  std::vector<PresentPort> ports;
  ports.reserve(on_board.size() + usb.size());
  for (const Found& f : on_board) ports.push_back(f.port);
  for (const Found& f : usb) ports.push_back(f.port);
  return ports;
}

bool uart_missing(const std::string& root, const std::string& device) {
  const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
  // The node itself, through any links to it (/dev/serial/by-id/...).
  std::error_code error;
  const fs::path node = fs::canonical(base / fs::path(device).relative_path(), error);
  if (error) return false;
  const fs::path dev = fs::canonical(base / "dev", error);
  if (error || node.parent_path() != dev) return false;
  const std::string name = node.filename().string();
  const fs::path sys_tty = base / "sys/class/tty" / name;
  if (!fs::exists(sys_tty, error)) return false;
  return tty_kind(name, sys_tty) == TtyKind::on_board_without_uart;
}

ComMap linux_com_map(const std::string& root, ComVariable variable) {
  std::vector<ComEntry> own;
  for (PresentPort& port : present_serial_ports(root)) {
    own.push_back(
        {static_cast<int>(own.size()) + 1, std::move(port.device), std::move(port.description)});
  }
  return ComMap(std::move(own), std::move(variable));
}

}  // namespace flasher
