// The COM ports: the table the connection chooses from, and the map of COM numbers to
// devices that -L, the errors and the window's tooltips all read, with the machine's
// ports and the variables given as they are on Linux and on Windows.
#include "flasher/com_ports.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace flasher {
namespace {

// Compares exact strings and numbers, so a changed word in a listing or an error fails here. The
// port table is checked first, then the map: each ComMap is built from a list of the machine's
// entries and a lookup function for the variables, so no test needs a real port or a changed
// environment. The same map is then asked in several ways (listing, line, find, present, resolve),
// and the answers must agree on which source wins for a number.
TEST(ComPorts, TheTableItsNumbersAndNames) {
  struct Case {
    int number;
    std::uint16_t io_base;
  };
  for (const Case& c : {Case{1, 0x3F8}, Case{2, 0x2F8}, Case{3, 0x3E8}, Case{4, 0x2E8}}) {
    const std::optional<ComPort> port = com_port(c.number);
    ASSERT_TRUE(port) << c.number;
    EXPECT_EQ(port->number, c.number);
    EXPECT_EQ(port->io_base, c.io_base);
  }
  // 0 and 5 lie just outside the table's 1 to 4, so an off-by-one at either end shows.
  for (const int outside : {0, 5, -1, 1000}) EXPECT_FALSE(com_port(outside)) << outside;
  EXPECT_EQ(kComPortCount, 4);
  EXPECT_EQ(std::vector<std::string_view>(kComNames.begin(), kComNames.end()),
            (std::vector<std::string_view>{"COM1", "COM2", "COM3", "COM4"}));
  // Naming is not bound to the table: 12 gets a name though com_port knows only 1 to 4.
  EXPECT_EQ(com_name(12), "COM12");
  EXPECT_EQ(com_variable_name(3), "FLASHER_COM3");
  EXPECT_EQ(kBuiltinTargetPort.io_base, 0);
}

// The variables of one case: COM number to value ("" is set but empty).
ComVariable variables(std::map<int, std::string> values) {
  // The lambda holds its own copy of the map, so it stays valid after this function returns. With
  // {{1, ""}} it gives an empty string for 1 and nullopt for 2, a difference the map depends on.
  return [values](int number) -> std::optional<std::string> {
    const auto found = values.find(number);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// A Linux machine with a board and an adapter: the map numbers them COM1 and COM2.
const std::vector<ComEntry> kLinuxPorts = {{1, "/dev/ttyACM0", "Arduino Uno"},
                                           {2, "/dev/ttyUSB0", "FT232R USB UART"}};

// What resolve says of COM n: the device, or the error.
std::string resolved(const ComMap& map, int number) {
  // Folding the device and the error text into one string lets a single table column expect either
  // outcome.
  try {
    return map.resolve(number).device;
  } catch (const PortError& error) {
    return error.what();
  }
}

TEST(ComMap, ListingAndErrorsAreOneList) {
  struct Case {
    const char* name;
    std::vector<ComEntry> own;
    std::map<int, std::string> values;
    const char* listing;
    // The number given to resolve; `answer` is the device or the error text it must lead to.
    int asked;
    std::string answer;
  };
  const std::string empty1 =
      "COM1: FLASHER_COM1 is set but empty; it must name the port's device, or be unset";
  // A variable replaces the machine's entry of the same number, and an empty one hides it: with
  // {1, ""} a request for 3 names only COM2 as present. Variables count only for 1 to 4, so {5,
  // "/tmp/ttySIM"} changes nothing, while a machine's own port 5 is listed and resolves.
  const Case cases[] = {
      {"the machine's ports",
       kLinuxPorts,
       {},
       "COM1 = /dev/ttyACM0 (Arduino Uno)\nCOM2 = /dev/ttyUSB0 (FT232R USB UART)\n",
       3,
       "COM3: no such port. Present: COM1 = /dev/ttyACM0 (Arduino Uno), COM2 = /dev/ttyUSB0 "
       "(FT232R USB UART)"},
      {"a variable takes the number of a machine's port",
       kLinuxPorts,
       {{2, "/tmp/ttySIM"}},
       "COM1 = /dev/ttyACM0 (Arduino Uno)\nCOM2 = /tmp/ttySIM (FLASHER_COM2)\n",
       2,
       "/tmp/ttySIM"},
      {"a variable is present as the machine's ports are",
       kLinuxPorts,
       {{3, "/tmp/ttySIM"}},
       "COM1 = /dev/ttyACM0 (Arduino Uno)\nCOM2 = /dev/ttyUSB0 (FT232R USB UART)\n"
       "COM3 = /tmp/ttySIM (FLASHER_COM3)\n",
       4,
       "COM4: no such port. Present: COM1 = /dev/ttyACM0 (Arduino Uno), COM2 = /dev/ttyUSB0 "
       "(FT232R USB UART), COM3 = /tmp/ttySIM (FLASHER_COM3)"},
      {"an empty variable is refused, not taken as unset",
       kLinuxPorts,
       {{1, ""}},
       "COM1: FLASHER_COM1 is set but empty; it must name the port's device, or be unset\n"
       "COM2 = /dev/ttyUSB0 (FT232R USB UART)\n",
       1,
       empty1},
      {"an empty variable is nothing present",
       kLinuxPorts,
       {{1, ""}},
       "COM1: FLASHER_COM1 is set but empty; it must name the port's device, or be unset\n"
       "COM2 = /dev/ttyUSB0 (FT232R USB UART)\n",
       3,
       "COM3: no such port. Present: COM2 = /dev/ttyUSB0 (FT232R USB UART)"},
      {"an empty variable with nothing behind its number",
       {},
       {{2, ""}},
       "COM2: FLASHER_COM2 is set but empty; it must name the port's device, or be unset\n",
       2,
       "COM2: FLASHER_COM2 is set but empty; it must name the port's device, or be unset"},
      {"no variable beyond the switches' numbers",
       kLinuxPorts,
       {{5, "/tmp/ttySIM"}},
       "COM1 = /dev/ttyACM0 (Arduino Uno)\nCOM2 = /dev/ttyUSB0 (FT232R USB UART)\n",
       1,
       "/dev/ttyACM0"},
      {"nothing at all",
       {},
       {},
       "No serial port is present.\n",
       1,
       "COM1: no such port. No serial port is present: plug the adapter in, or set FLASHER_COM1 "
       "to its device"},
      {"nothing but a variable",
       {},
       {{2, "/tmp/ttySIM"}},
       "COM2 = /tmp/ttySIM (FLASHER_COM2)\n",
       1,
       "COM1: no such port. Present: COM2 = /tmp/ttySIM (FLASHER_COM2)"},
      {"more machine's ports than numbers",
       {{1, "/dev/ttyS0", "UART"}, {5, "/dev/ttyUSB3", "X"}},
       {},
       "COM1 = /dev/ttyS0 (UART)\nCOM5 = /dev/ttyUSB3 (X)\n",
       5,
       "/dev/ttyUSB3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a third argument the variable's text is the device as it stands.
    const ComMap map(c.own, variables(c.values));
    EXPECT_EQ(map.listing(), c.listing);
    EXPECT_EQ(resolved(map, c.asked), c.answer);
  }
}

TEST(ComMap, LinesForTheWindowsTooltips) {
  // One number for each state: 1 is the machine's, 2 an empty variable over a machine's port, 3 a
  // variable alone, 4 nothing.
  const ComMap map(kLinuxPorts, variables({{2, ""}, {3, "/tmp/ttySIM"}}));
  EXPECT_EQ(map.line(1), "COM1 = /dev/ttyACM0 (Arduino Uno)");
  EXPECT_EQ(map.line(2),
            "COM2: FLASHER_COM2 is set but empty; it must name the port's device, or be unset");
  EXPECT_EQ(map.line(3), "COM3 = /tmp/ttySIM (FLASHER_COM3)");
  EXPECT_EQ(map.line(4), "COM4: no such port");
  const std::optional<ComEntry> named = map.find(3);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->from_variable);
  const std::optional<ComEntry> own = map.find(1);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->from_variable);
  // find gives nothing for an empty variable, although the machine has a COM2; only line tells the
  // reason.
  EXPECT_FALSE(map.find(2));
}

TEST(ComMap, PortsAtTheirOwnNumbersAsOnWindows) {
  // A bare name gains the device prefix and a prefixed one stays as it is, so a variable may hold
  // either form.
  EXPECT_EQ(windows_device("COM7"), "\\\\.\\COM7");
  EXPECT_EQ(windows_device("\\\\.\\CNCA0"), "\\\\.\\CNCA0");
  // The registry lists COM7 and COM3; a variable makes COM1 the port COM7, and a COM
  // number the map does not list is opened all the same.
  const std::vector<ComEntry> own = {{7, "\\\\.\\COM7", "\\Device\\VCP0"},
                                     {3, "\\\\.\\COM3", "\\Device\\Serial2"}};
  const ComMap map(own, variables({{1, "COM7"}, {2, "\\\\.\\CNCA0"}, {4, ""}}), windows_device);
  // The order is by number, although `own` starts with 7, and one device may stand under two
  // numbers, here COM1 and COM7.
  EXPECT_EQ(map.listing(),
            "COM1 = \\\\.\\COM7 (FLASHER_COM1)\n"
            "COM2 = \\\\.\\CNCA0 (FLASHER_COM2)\n"
            "COM3 = \\\\.\\COM3 (\\Device\\Serial2)\n"
            "COM4: FLASHER_COM4 is set but empty; it must name the port's device, or be unset\n"
            "COM7 = \\\\.\\COM7 (\\Device\\VCP0)\n");
  const ComEntry unlisted{4, "\\\\.\\COM4", ""};
  // The fallback serves only numbers without an entry or variable; an empty variable still throws.
  EXPECT_THROW(map.resolve_or(4, unlisted), PortError);
  EXPECT_EQ(map.resolve_or(1, unlisted).device, "\\\\.\\COM7");
  // The port that failed to open is not among those said to be there.
  EXPECT_EQ(map.present(1),
            "Present: COM2 = \\\\.\\CNCA0 (FLASHER_COM2), COM3 = \\\\.\\COM3 (\\Device\\Serial2), "
            "COM7 = \\\\.\\COM7 (\\Device\\VCP0)");
  const ComMap plain(own, variables({}), windows_device);
  // With no variable set, 4 is simply unlisted, so the fallback comes back.
  EXPECT_EQ(plain.resolve_or(4, unlisted).device, "\\\\.\\COM4");
  // The description shows that the map's own entry was returned, since the fallback's is empty.
  EXPECT_EQ(plain.resolve_or(3, unlisted).description, "\\Device\\Serial2");
}

}  // namespace
}  // namespace flasher
