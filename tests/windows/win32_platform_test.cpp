// The flasher's Windows platform layer: the clock, waits that a stop request ends, files,
// the program's path and the texts of ports that cannot be opened. (Ctrl-C and the
// console window: the Wine tests of flasher.exe.)
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/win32_error_text.h"
#include "common/win32_handle.h"
#include "flasher/platform/win32_clock.h"
#include "flasher/platform/win32_com_map.h"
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

// A device or a pipe named as a file is refused before anything is read, and at once:
// a read of the console or of a pipe nobody writes to waits for ever.
TEST(Win32InputFile, WhatIsNoDiskFileIsRefusedAtOnce) {
  StopToken stop;
  const wchar_t* pipe_name = L"\\\\.\\pipe\\flasher-input-test";
  common::UniqueHandle pipe(::CreateNamedPipeW(pipe_name, PIPE_ACCESS_OUTBOUND,
                                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr));
  ASSERT_TRUE(pipe);
  const auto start = std::chrono::steady_clock::now();
  for (const char* name :
       {"NUL", "nul", "CON", "CONIN$", "COM1", "\\\\.\\COM1", "\\\\.\\pipe\\flasher-input-test"}) {
    EXPECT_EQ(open_input_file(name, stop), nullptr) << name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Win32SerialPort, DeviceNamesAndOpenFailures) {
  _putenv("FLASHER_COM1=");  // the C library's way to unset it
  _putenv("FLASHER_COM2=");
  EXPECT_EQ(com_device(1, win32_com_map()).device, "\\\\.\\COM1");
  EXPECT_EQ(com_device(12, win32_com_map()).device, "\\\\.\\COM12");
  // A variable names any port, so COM5 and above can be reached.
  _putenv("FLASHER_COM1=COM7");
  _putenv("FLASHER_COM2=\\\\.\\CNCA0");
  const ComMap map = win32_com_map();
  EXPECT_EQ(com_device(1, map).device, "\\\\.\\COM7");
  EXPECT_TRUE(com_device(1, map).from_variable);
  EXPECT_EQ(com_device(2, map).device, "\\\\.\\CNCA0");
  EXPECT_NE(map.listing().find("COM1 = \\\\.\\COM7 (FLASHER_COM1)\n"), std::string::npos)
      << map.listing();
  _putenv("FLASHER_COM1=");
  _putenv("FLASHER_COM2=");
  EXPECT_EQ(com_device(1, win32_com_map()).device, "\\\\.\\COM1");

  const ComEntry com3{3, "\\\\.\\COM3", "", false};
  EXPECT_EQ(open_failure(ERROR_ACCESS_DENIED, com3, ""), "port is in use by another program");
  EXPECT_EQ(open_failure(ERROR_SHARING_VIOLATION, com3, ""), "port is in use by another program");
  const std::string missing = open_failure(ERROR_FILE_NOT_FOUND, com3, "");
  EXPECT_NE(missing.find("there is no COM3 on this computer"), std::string::npos) << missing;
  EXPECT_NE(missing.find("Device Manager"), std::string::npos) << missing;
  // The system's own text leads, without its line end or period.
  EXPECT_EQ(missing.find(common::system_text(ERROR_FILE_NOT_FOUND)), 0u) << missing;
  EXPECT_NE(common::system_text(ERROR_FILE_NOT_FOUND).back(), '.');
  EXPECT_NE(common::system_text(ERROR_FILE_NOT_FOUND).back(), '\n');
  // FLASHER_COM3=COM9 with no COM9: the port that is missing is COM9, and the ports
  // that are there follow.
  const std::string named = open_failure(ERROR_FILE_NOT_FOUND, {3, "\\\\.\\COM9", "", true},
                                         "Present: COM1 = \\\\.\\COM1 (\\Device\\Serial0)");
  EXPECT_NE(named.find("there is no COM9 on this computer"), std::string::npos) << named;
  const std::string tail = "). Present: COM1 = \\\\.\\COM1 (\\Device\\Serial0)";
  ASSERT_GT(named.size(), tail.size()) << named;
  EXPECT_EQ(named.substr(named.size() - tail.size()), tail) << named;
}

TEST(Win32SerialPort, LineSettingsAreCompleteAndValid) {
  for (const std::uint32_t baud : {2u, 300u, 9600u, 115200u}) {
    const DCB line = line_settings(baud);
    EXPECT_EQ(line.DCBlength, sizeof(DCB));
    EXPECT_EQ(line.BaudRate, baud);
    EXPECT_EQ(line.StopBits, ONESTOPBIT);
    EXPECT_EQ(line.ByteSize, 8);
    EXPECT_EQ(line.Parity, NOPARITY);
    EXPECT_TRUE(line.fBinary);
    EXPECT_FALSE(line.fOutxCtsFlow || line.fOutxDsrFlow || line.fOutX || line.fInX);
    EXPECT_EQ(line.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(line.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    // What drivers check even without flow control.
    EXPECT_NE(line.XonChar, line.XoffChar);
    EXPECT_GT(line.XonLim, 0);
    EXPECT_GT(line.XoffLim, 0);
    EXPECT_LE(line.XonLim + line.XoffLim, 4096);
  }
}

// A write ends early only when its bytes could not have left in time: the batch and what
// may be ahead of it in the driver, at the line's rate, with a margin of 200 ms.
TEST(Win32SerialPort, WriteTimeoutCoversTheLineTimeOfABatch) {
  struct Case {
    std::uint32_t baud;
    DWORD at_least_ms;  // 200 + the line time of the 4 bytes ahead and a 3-byte batch
  };
  const Case cases[] = {{2, 200 + 7 * 5000}, {110, 200 + 637}, {150, 200 + 467}, {300, 200 + 234}};
  for (const Case& c : cases) EXPECT_GE(write_timeout_ms(c.baud), c.at_least_ms) << c.baud;
  // At common rates the line time hardly adds to the margin.
  EXPECT_LE(write_timeout_ms(9600), 300u);
  EXPECT_LE(write_timeout_ms(115200), 220u);
  EXPECT_GE(write_timeout_ms(115200), 200u);
}

// Needs a line at COM n (FLASHER_TEST_COM=n): the Wine tests of flasher.exe give it a
// simulated target. The port starts as a driver that reports zeros for the flow-control
// characters and limits leaves it; configure sets them to values every driver takes.
TEST(Win32SerialPortLine, EveryFieldIsSetByConfigure) {
  char com[8] = {};
  if (::GetEnvironmentVariableA("FLASHER_TEST_COM", com, sizeof com) == 0) {
    GTEST_SKIP() << "no line (FLASHER_TEST_COM)";
  }
  const int number = std::atoi(com);
  auto raw_line = [&](auto&& use) {
    common::UniqueHandle handle(::CreateFileA(com_device(number, win32_com_map()).device.c_str(),
                                              GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(handle) << ::GetLastError();
    DCB line{};
    line.DCBlength = sizeof line;
    ASSERT_TRUE(::GetCommState(handle.get(), &line)) << ::GetLastError();
    use(handle.get(), line);
  };
  raw_line([](HANDLE handle, DCB line) {
    line.XonChar = line.XoffChar = 0;
    line.BaudRate = 1200;
    ASSERT_TRUE(::SetCommState(handle, &line)) << ::GetLastError();
  });
  raw_line([](HANDLE, const DCB& line) {
    ASSERT_EQ(line.XonChar, line.XoffChar);  // as such a driver reports them
  });
  {
    StopToken stop;
    connect_waits(stop);
    Win32Clock clock(stop);
    auto port = Win32SerialPort::open(com_device(number, win32_com_map()), "", clock, stop);
    port->configure(19200);
  }
  raw_line([](HANDLE, const DCB& line) {
    const DCB wanted = line_settings(19200);
    EXPECT_EQ(line.BaudRate, 19200u);
    EXPECT_EQ(line.ByteSize, wanted.ByteSize);
    EXPECT_EQ(line.Parity, wanted.Parity);
    EXPECT_EQ(line.StopBits, wanted.StopBits);
    EXPECT_EQ(line.XonChar, wanted.XonChar);
    EXPECT_EQ(line.XoffChar, wanted.XoffChar);
    EXPECT_FALSE(line.fOutxCtsFlow || line.fOutX || line.fInX);
    // (RTS and DTR: Wine reports them on for a pseudo-terminal, whatever was asked.)
  });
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
