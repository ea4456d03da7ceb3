/*
 * Checks which paths open_input_file accepts and how reading from them ends. Each test works in
 * its own directory, which is removed afterwards, so names such as "fifo" can be used again. A
 * refused path gives a null pointer, the end of the input gives a read of zero bytes, and a stop
 * request during a wait throws StopRequest.
 */
#include "flasher/platform/posix_input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "flasher/platform/posix_stop.h"

namespace flasher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Relies on read returning 0 only at the end. The 13 bytes of ":0100000011\r\n" need at least two
// reads with this buffer.
std::string read_all(InputFile& file) {
  std::string text;
  char buffer[7];  // small, so that reads come in pieces
  for (std::size_t n; (n = file.read(buffer)) > 0;) text.append(buffer, n);
  return text;
}

class PosixInputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connect_waits(stop_);
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("flasher-input-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  StopToken stop_;
  std::filesystem::path dir_;
};

TEST_F(PosixInputFileTest, FilesAndWhatBehavesAsOneAreRead) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // it is opened for reading.
  std::ofstream(path("a.hex"), std::ios::binary) << ":0100000011\r\n";
  std::filesystem::create_symlink(path("a.hex"), path("link.hex"));
  for (const std::string& name : {path("a.hex"), path("link.hex")}) {
    auto file = open_input_file(name, stop_);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(read_all(*file), ":0100000011\r\n");
  }
  // /dev/null is a character device, so the check for what is a file cannot simply demand a
  // regular one.
  auto empty = open_input_file("/dev/null", stop_);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(read_all(*empty), "");
}

TEST_F(PosixInputFileTest, WhatIsNoFileIsRefusedAtOnce) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = path("socket");
  // The copy leaves the last byte of the zeroed array alone, so the path stays terminated.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  // bind creates the socket's entry in the directory, so the path exists and is refused for its
  // kind, not for being missing.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const std::string& name : {dir_.string(), path("missing.hex"), socket_path}) {
    EXPECT_EQ(open_input_file(name, stop_), nullptr) << name;
  }
  ::close(listener);
}

TEST_F(PosixInputFileTest, AFifoIsReadWhenItsWriterComes) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // The writer starts only after this call, so an open that waited for one, as a plain blocking
  // open of a FIFO does, would hang the test.
  auto file = open_input_file(path("fifo"), stop_);  // no writer yet: does not wait
  ASSERT_NE(file, nullptr);
  std::thread writer([this] {
    std::this_thread::sleep_for(milliseconds(50));
    std::ofstream(path("fifo")) << ":0100000011\n";
  });
  // A FIFO without a writer can look like an ended file, so read has to wait for the first writer
  // and report the end only after it closes.
  EXPECT_EQ(read_all(*file), ":0100000011\n");
  writer.join();
}

TEST_F(PosixInputFileTest, AStopRequestEndsTheWaitForAWriter) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto file = open_input_file(path("fifo"), stop_);
  ASSERT_NE(file, nullptr);
  std::thread stopper([this] {
    std::this_thread::sleep_for(milliseconds(50));
    stop_.request();
  });
  const auto start = std::chrono::steady_clock::now();
  char buffer[16];
  // No writer ever comes, so the stop request is the only thing that can end this read.
  EXPECT_THROW(file->read(buffer), StopRequest);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace flasher
