/*
 * Checks how a COM number is turned into a device and how the program finds its own path. The
 * first test builds a throwaway device tree, points FLASHER_DEVICE_ROOT at it and runs a table of
 * cases; the second holds the reported path against the running test binary.
 */
#include "flasher/platform/linux_host.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "flasher/platform/serial_port.h"

namespace flasher {
namespace {

TEST(LinuxHostTest, ComDeviceComesFromTheEnvironmentOrThePresentPorts) {
  // A tree with one board and nothing else.
  char name[] = "/tmp/flasher-host-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(name);
  std::filesystem::create_directories(root / "sys/class/tty/ttyACM0");
  std::filesystem::create_directories(root / "dev");
  std::ofstream(root / "dev/ttyACM0") << "";
  ::setenv("FLASHER_DEVICE_ROOT", root.c_str(), 1);
  struct Case {
    int com;
    const char* variable;  // nullptr: unset
    std::string device;    // "": refused with `error`
    std::string error;
  };
  // The second case expects a node that the tree does not have: a variable that is set wins
  // without a look at the present ports. Set but empty is refused, not treated as unset.
  const Case cases[] = {
      {1, nullptr, "/dev/ttyACM0", ""},
      {2, "/dev/ttyUSB0", "/dev/ttyUSB0", ""},
      {1, "", "", "COM1: FLASHER_COM1 is set but empty"},
      {4, nullptr, "", "COM4: no such port. Present: COM1 = /dev/ttyACM0"},
  };
  for (const Case& c : cases) {
    const std::string variable = "FLASHER_COM" + std::to_string(c.com);
    SCOPED_TRACE(variable);
    if (c.variable != nullptr) {
      ::setenv(variable.c_str(), c.variable, 1);
    } else {
      ::unsetenv(variable.c_str());
    }
    try {
      EXPECT_EQ(com_device(c.com).device, c.device);
    } catch (const PortError& error) {
      // Searching from position 0 matches only at the start, so `error` is a prefix. An empty one
      // matches any message; the next check then fails the case.
      EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
      EXPECT_TRUE(c.device.empty()) << error.what();
    }
    ::unsetenv(variable.c_str());
  }
  EXPECT_EQ(com_map_text(), "COM1 = /dev/ttyACM0 (USB serial port)\n");
  ::unsetenv("FLASHER_DEVICE_ROOT");
  std::filesystem::remove_all(root);
}

TEST(LinuxHostTest, OwnProgramPathNamesTheRunningProgram) {
  const std::string path = own_program_path("fallback");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  EXPECT_EQ(path.substr(path.rfind('/') + 1), program_invocation_short_name);
}

}  // namespace
}  // namespace flasher
