// The COM map from a fake /sys and /dev tree, laid out as the kernel and udev lay out the
// real ones.
#include "flasher/platform/linux_com_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace flasher {
namespace {

namespace fs = std::filesystem;

class FakeTree {
 public:
  FakeTree() {
    // mkdtemp overwrites the six X's in place, so the name has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/flasher-devices-XXXXXX";
    root_ = ::mkdtemp(name);
  }
  ~FakeTree() { fs::remove_all(root_); }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  std::string root() const { return root_.string(); }

  // An on-board port; `type` 0 is a node without a UART behind it.
  void on_board(const std::string& name, int type) {
    // This also creates the port's directory, which the class link below points to.
    write(root_ / "sys/devices/platform/serial8250/tty" / name / "type", std::to_string(type));
    fs::create_directories(root_ / "sys/class/tty");
    fs::create_directory_symlink(root_ / "sys/devices/platform/serial8250/tty" / name,
                                 root_ / "sys/class/tty" / name);
    node(name);
  }

  // A USB adapter (ttyUSB) or board (ttyACM) in the socket `socket` ("1-2") of bus 1.
  // `by_path`: whether udev made its /dev/serial/by-path link.
  void usb(const std::string& name, const std::string& socket, const std::string& product,
           bool by_path = true) {
    // The socket becomes a directory name, so it decides the place in sysfs: "1-2" gives
    // .../usb1/1-2, with the interface in .../usb1/1-2/1-2:1.0.
    const fs::path device = root_ / "sys/devices/pci0000:00/0000:00:14.0/usb1" / socket;
    write(device / "product", product);
    const fs::path interface = device / (socket + ":1.0");
    // A USB serial converter has a port of its own below the interface; a modem-class
    // board is the interface itself.
    const fs::path port = name.rfind("ttyUSB", 0) == 0 ? interface / name : interface;
    // In socket "1-2", ttyUSB0 ends up in 1-2:1.0/ttyUSB0/tty/ttyUSB0 and ttyACM0 in
    // 1-2:1.0/tty/ttyACM0. The product file is therefore two levels above the target of the
    // "device" link for the first, but one level above it for the second.
    const fs::path tty = port / "tty" / name;
    fs::create_directories(tty);
    fs::create_directory_symlink(port, tty / "device");
    fs::create_directories(root_ / "sys/class/tty");
    fs::create_directory_symlink(tty, root_ / "sys/class/tty" / name);
    node(name);
    if (!by_path) return;
    fs::create_directories(root_ / "dev/serial/by-path");
    // The link is relative to dev/serial/by-path, so "../../ttyUSB0" means dev/ttyUSB0. Dropping
    // "1-" from the socket turns "1-10" into "usb-0:10:1.0", and the fourth letter of the name
    // ('U' or 'A') decides whether "-port0" follows.
    fs::create_symlink("../../" + name, root_ / "dev/serial/by-path" /
                                            ("pci-0000:00:14.0-usb-0:" + socket.substr(2) + ":1.0" +
                                             (name[3] == 'U' ? "-port0" : "")));
  }

  // What the port's sysfs entry says of its UART type: the serial core writes one for
  // its ports; a USB port with one models a kernel that adds it there too.
  void report_type(const std::string& name, int type) {
    write(root_ / "sys/class/tty" / name / "type", std::to_string(type));
  }

  // A link to the node `name` in /dev/serial/by-id, as udev makes them.
  void by_id(const std::string& link, const std::string& name) {
    fs::create_directories(root_ / "dev/serial/by-id");
    fs::create_symlink("../../" + name, root_ / "dev/serial/by-id" / link);
  }

  // A file named like a port, outside /dev.
  void stray_file(const std::string& path) { write(root_ / path, ""); }

  // The adapter in `socket` is pulled out (and may come back under another name).
  void unplug(const std::string& name, const std::string& socket) {
    // Needs a by-path directory, so at least one port must have been made with `by_path` true;
    // otherwise the iteration below throws.
    fs::remove(root_ / "sys/class/tty" / name);
    fs::remove(root_ / "dev" / name);
    for (const fs::directory_entry& link : fs::directory_iterator(root_ / "dev/serial/by-path")) {
      // The link's own name holds the socket and not the tty name, so it is matched by its target.
      // read_symlink does not follow the link, so it works although the node is already gone.
      if (fs::read_symlink(link.path()).filename() == name) fs::remove(link.path());
    }
    fs::remove_all(root_ / "sys/devices/pci0000:00/0000:00:14.0/usb1" / socket);
  }

 private:
  // An ofstream does not create directories, hence the first step. The text ends in a newline,
  // which the code under test has to strip from product names to match the expected lines.
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }
  // The node is an ordinary file, so a port is listed without having to be a real character
  // device.
  void node(const std::string& name) { write(root_ / "dev" / name, ""); }

  fs::path root_;
};

// One string for each port keeps the order in the comparison and makes a mismatch readable.
std::vector<std::string> listed(const std::vector<PresentPort>& ports) {
  std::vector<std::string> lines;
  for (const PresentPort& port : ports) lines.push_back(port.device + " " + port.description);
  return lines;
}

// Has the form of a ComVariable and answers as if no FLASHER_COM variable were set.
std::optional<std::string> no_variables(int) {
  return std::nullopt;
}

TEST(ComMap, PresentPortsInComOrder) {
  struct Case {
    const char* name;
    void (*make)(FakeTree&);
    std::vector<std::string> expected;
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer `make`.
  const Case cases[] = {
      {"no ports", [](FakeTree&) {}, {}},
      {"one board",
       [](FakeTree& t) { t.usb("ttyACM0", "1-2", "Arduino Uno"); },
       {"/dev/ttyACM0 Arduino Uno"}},
      {"two adapters, by socket (2 before 10), not by name",
       [](FakeTree& t) {
         // Sorting by name would put ttyUSB0 first, and comparing the sockets as text would put
         // "1-10" before "1-2". Only comparing the socket numbers gives the expected order.
         t.usb("ttyUSB0", "1-10", "FT232R USB UART");
         t.usb("ttyUSB1", "1-2", "CP2102 USB to UART Bridge Controller");
       },
       {"/dev/ttyUSB1 CP2102 USB to UART Bridge Controller", "/dev/ttyUSB0 FT232R USB UART"}},
      {"a real UART first, nodes without one left out",
       [](FakeTree& t) {
         // The USB adapter is made first but must come last, and ttyS10 must follow ttyS2, so
         // neither creation order nor text order passes.
         t.usb("ttyUSB0", "1-1", "FT232R USB UART");
         t.on_board("ttyS1", 0);
         t.on_board("ttyS0", 4);
         t.on_board("ttyS10", 4);
         t.on_board("ttyS2", 4);
       },
       {"/dev/ttyS0 UART", "/dev/ttyS2 UART", "/dev/ttyS10 UART", "/dev/ttyUSB0 FT232R USB UART"}},
      {"without udev's links, by the place in sysfs",
       [](FakeTree& t) {
         // Names and sockets again run in opposite directions: ttyACM1 in 1-1 has to come before
         // ttyACM0 in 1-3.
         t.usb("ttyACM0", "1-3", "Board B", false);
         t.usb("ttyACM1", "1-1", "Board A", false);
       },
       {"/dev/ttyACM1 Board A", "/dev/ttyACM0 Board B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree;
    c.make(tree);
    EXPECT_EQ(listed(present_serial_ports(tree.root())), c.expected);
  }
}

TEST(ComMap, OnlyAnOnBoardPortWithoutHardwareLacksAUart) {
  // The USB serial core and the modem class driver report PORT_UNKNOWN for a working
  // adapter or board; only the serial core's on-board ports mean "no UART" by it.
  FakeTree tree;
  tree.on_board("ttyS0", 4);
  tree.on_board("ttyS1", 0);
  tree.usb("ttyUSB0", "1-2", "FT232R USB UART");
  tree.report_type("ttyUSB0", 0);
  tree.usb("ttyACM0", "1-3", "Arduino Uno");
  tree.by_id("usb-FTDI_FT232R_USB_UART_A1-if00-port0", "ttyUSB0");
  tree.by_id("pci-serial-ttyS1", "ttyS1");
  tree.stray_file("home/ttyS1");
  struct Case {
    std::string device;
    bool missing;
  };
  const Case cases[] = {
      {"/dev/ttyS0", false},
      {"/dev/ttyS1", true},
      {"/dev/serial/by-id/pci-serial-ttyS1", true},
      {"/dev/ttyUSB0", false},
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0", false},
      {"/dev/ttyACM0", false},
      {"/dev/ttyS7", false},   // no such node: the open tells
      {"/home/ttyS1", false},  // not a node of /dev
      {"/dev/pts/3", false},   // unknown to sysfs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(uart_missing(tree.root(), c.device), c.missing);
  }
}

TEST(ComMap, AnAdapterKeepsItsNumberInItsSocket) {
  FakeTree tree;
  tree.usb("ttyUSB0", "1-3", "Adapter A");
  tree.usb("ttyUSB1", "1-5", "Adapter B");
  ASSERT_EQ(present_serial_ports(tree.root())[0].device, "/dev/ttyUSB0");
  // A is pulled out while B stays, and comes back in the same socket as ttyUSB2.
  tree.unplug("ttyUSB0", "1-3");
  // By name ttyUSB2 would now sort after ttyUSB1, but socket 1-3 still comes before 1-5, so the
  // adapter stays first and remains COM1.
  tree.usb("ttyUSB2", "1-3", "Adapter A");
  EXPECT_EQ(listed(present_serial_ports(tree.root())),
            (std::vector<std::string>{"/dev/ttyUSB2 Adapter A", "/dev/ttyUSB1 Adapter B"}));
}

TEST(ComMap, ThePresentPortsAreCountedOffFromCom1) {
  FakeTree tree;
  tree.on_board("ttyS0", 4);
  tree.on_board("ttyS1", 0);
  for (int i = 0; i < 4; ++i) {
    tree.usb("ttyUSB" + std::to_string(i), "1-" + std::to_string(i + 1),
             "Adapter " + std::to_string(i));
  }
  EXPECT_EQ(linux_com_map(tree.root(), no_variables).listing(),
            "COM1 = /dev/ttyS0 (UART)\n"
            "COM2 = /dev/ttyUSB0 (Adapter 0)\n"
            "COM3 = /dev/ttyUSB1 (Adapter 1)\n"
            "COM4 = /dev/ttyUSB2 (Adapter 2)\n"
            "COM5 = /dev/ttyUSB3 (Adapter 3)\n");
}

}  // namespace
}  // namespace flasher
