#include "flasher/platform/linux_host.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace flasher {
namespace {

TEST(LinuxHostTest, ComDeviceComesFromTheEnvironmentOrTheOnBoardUart) {
  struct Case {
    int com;
    const char* variable;  // nullptr: unset
    std::string device;
  };
  const Case cases[] = {
      {1, nullptr, "/dev/ttyS0"},
      {4, nullptr, "/dev/ttyS3"},
      {2, "/dev/ttyUSB0", "/dev/ttyUSB0"},
      {3, "", "/dev/ttyS2"},
  };
  for (const Case& c : cases) {
    const std::string name = "FLASHER_COM" + std::to_string(c.com);
    SCOPED_TRACE(name);
    if (c.variable != nullptr) {
      ::setenv(name.c_str(), c.variable, 1);
    } else {
      ::unsetenv(name.c_str());
    }
    EXPECT_EQ(com_device(c.com), c.device);
    ::unsetenv(name.c_str());
  }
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
