// The flasher's Windows platform layer: the clock, waits that a stop request ends, files,
// the program's path and the texts of ports that cannot be opened. (Ctrl-C and the
// console window: the Wine tests of flasher.exe.)
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "flasher/platform/win32_clock.h"
#include "flasher/platform/win32_error_text.h"
#include "flasher/platform/win32_host.h"
#include "flasher/platform/win32_input_file.h"
#include "flasher/platform/win32_serial_port.h"
#include "flasher/platform/win32_stop.h"

namespace flasher {
namespace {

using namespace std::chrono_literals;

TEST(Win32Clock, SleepsOnTimeAndCountsTicks) {
  StopToken stop;
  connect_waits(stop);
  Win32Clock clock(stop);
  const Micros start = clock.now();
  clock.sleep_until(start + 30ms);
  const Micros slept = clock.now() - start;
  EXPECT_GE(slept, 30ms);
  EXPECT_LT(slept, 200ms);
  // A tick is 1/18.2 s: after one tick's time, the count has moved on by one.
  const std::uint32_t before = ticks(clock);
  clock.sleep_until(start_of_tick(std::uint64_t{before} + 1));
  EXPECT_EQ(ticks(clock), before + 1);
}

TEST(Win32Stop, RequestFromAnotherThreadEndsWaitsAtOnce) {
  StopToken stop;
  connect_waits(stop);
  Win32Clock clock(stop);
  std::thread requester([&] {
    std::this_thread::sleep_for(50ms);
    stop.request();
  });
  const Micros start = clock.now();
  EXPECT_EQ(wait_handles(nullptr, 0, kNoTimeout, stop), WaitResult::Stopped);
  EXPECT_LT(clock.now() - start, 1s);
  requester.join();
  // Still pending: the next wait ends at once too, until the run takes the request.
  EXPECT_EQ(wait_handles(nullptr, 0, 10s, stop), WaitResult::Stopped);
  EXPECT_THROW(stop.check(), StopRequest);
  EXPECT_EQ(wait_handles(nullptr, 0, 20ms, stop), WaitResult::TimedOut);
}

TEST(Win32Stop, HandleSignalledIsReported) {
  StopToken stop;
  connect_waits(stop);
  HANDLE event = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  DWORD which = 99;
  EXPECT_EQ(wait_handles(&event, 1, 1s, stop, &which), WaitResult::Signalled);
  EXPECT_EQ(which, 0u);
  ::CloseHandle(event);
}

std::string temp_path(const char* name) {
  char folder[MAX_PATH] = {};
  ::GetTempPathA(MAX_PATH, folder);
  return std::string(folder) + name;
}

TEST(Win32InputFile, ReadsFilesAndRefusesFolders) {
  StopToken stop;
  const std::string path = temp_path("flasher-input-test.hex");
  {
    std::ofstream out(path, std::ios::binary);
    out << ":00000001FF\r\n";
  }
  auto file = open_input_file(path, stop);
  ASSERT_NE(file, nullptr);
  char buffer[64];
  const std::size_t count = file->read(buffer);
  EXPECT_EQ(std::string(buffer, count), ":00000001FF\r\n");  // bytes as they are: no text mode
  EXPECT_EQ(file->read(buffer), 0u);
  file.reset();
  std::remove(path.c_str());

  EXPECT_EQ(open_input_file(temp_path(""), stop), nullptr);  // the folder itself
  EXPECT_EQ(open_input_file(path, stop), nullptr);           // gone
}

TEST(Win32SerialPort, DeviceNamesAndOpenFailures) {
  EXPECT_EQ(com_device(1), "\\\\.\\COM1");
  EXPECT_EQ(com_device(12), "\\\\.\\COM12");
  EXPECT_EQ(open_failure(ERROR_ACCESS_DENIED, "COM2"), "port is in use by another program");
  EXPECT_EQ(open_failure(ERROR_SHARING_VIOLATION, "COM2"), "port is in use by another program");
  const std::string missing = open_failure(ERROR_FILE_NOT_FOUND, "COM3");
  EXPECT_NE(missing.find("there is no COM3 on this computer"), std::string::npos) << missing;
  EXPECT_NE(missing.find("Device Manager"), std::string::npos) << missing;
  // The system's own text leads, without its line end or period.
  EXPECT_EQ(missing.find(system_text(ERROR_FILE_NOT_FOUND)), 0u) << missing;
  EXPECT_NE(system_text(ERROR_FILE_NOT_FOUND).back(), '.');
  EXPECT_NE(system_text(ERROR_FILE_NOT_FOUND).back(), '\n');
}

TEST(Win32Host, ProgramPathIsTheModulesFile) {
  const std::string path = own_program_path("fallback");
  ASSERT_GE(path.size(), 4u);
  EXPECT_EQ(path.substr(path.size() - 4), ".exe");
  EXPECT_NE(path.find('\\'), std::string::npos);
  EXPECT_EQ(::GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

}  // namespace
}  // namespace flasher
