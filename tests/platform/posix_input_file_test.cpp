/*
 * Checks which paths open_input_file accepts and how an accepted file then reads. Each test makes
 * what it needs in a directory named after its process, opens it by path with the fixture's stop
 * token, and judges by a null pointer, by regular() and by the bytes read. The token is shared
 * with the helper thread of a test, so a request made there shows up as StopRequest in a read
 * here.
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
#include <utility>
#include <vector>

#include "flasher/platform/posix_stop.h"
#include "pty_pair.h"

namespace flasher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads until a read gives 0 bytes, which stands for the end. The 13 bytes of ":0100000011\r\n"
// need at least two reads with data and one more that gives 0.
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
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("flasher-input-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  StopToken stop_;
  std::filesystem::path dir_;
};

TEST_F(PosixInputFileTest, RegularFilesAreRead) {
  std::ofstream(path("a.hex"), std::ios::binary) << ":0100000011\r\n";
  std::filesystem::create_symlink(path("a.hex"), path("link.hex"));
  std::ofstream(path("empty.hex"), std::ios::binary).flush();
  const std::pair<std::string, std::string> cases[] = {
      {path("a.hex"), ":0100000011\r\n"},
      {path("link.hex"), ":0100000011\r\n"},
      {path("empty.hex"), ""},
  };
  for (const auto& [name, text] : cases) {
    auto file = open_input_file(name, stop_);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_TRUE(file->regular()) << name;
    EXPECT_EQ(read_all(*file), text) << name;
  }
}

// What may never end (/dev/zero) or never come (a terminal) is refused before anything
// is read, and at once: a wait here would hang the run.
TEST_F(PosixInputFileTest, WhatIsNoFileIsRefusedAtOnce) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = path("socket");
  // copy adds no terminator; the zeroed address and the one byte left out keep the path
  // terminated.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  testing::PtyPair pty;
  const std::vector<std::string> names = {dir_.string(), path("missing.hex"), socket_path,
                                          "/dev/null",   "/dev/zero",         "/dev/urandom",
                                          "/dev/ptmx",   "/dev/tty",          pty.slave_path()};
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& name : names) {
    EXPECT_EQ(open_input_file(name, stop_), nullptr) << name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  ::close(listener);
}

// A pipe is read as a file (`-P<(srec_cat ...)`), and told apart from one: the device
// list reads regular files only.
TEST_F(PosixInputFileTest, PipesAreReadAndAreNoRegularFiles) {
  ASSERT_EQ(::mkfifo(path("written-fifo").c_str(), 0600), 0);
  // The order matters: a non-blocking open for writing fails while the fifo has no reader, and a
  // blocking open for reading would wait for a writer.
  const int fifo_reader = ::open(path("written-fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo_reader, 0);
  const int fifo_writer = ::open(path("written-fifo").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fifo_writer, 0);
  ASSERT_EQ(::write(fifo_writer, ":0100000011\n", 12), 12);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::write(pipe_ends[1], ":0100000011\n", 12), 12);
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_ends[0]);
  for (const std::string& name : {path("written-fifo"), pipe_path}) {
    auto file = open_input_file(name, stop_);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_FALSE(file->regular()) << name;
    char buffer[32];
    // A single read, as the write ends are still open: read_all would go on to wait for an end
    // that does not come.
    EXPECT_EQ(std::string(buffer, file->read(buffer)), ":0100000011\n") << name;
  }
  ::close(fifo_writer);
  ::close(pipe_ends[1]);
  ::close(pipe_ends[0]);
  ::close(fifo_reader);
}

TEST_F(PosixInputFileTest, AFifoIsReadWhenItsWriterComes) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto file = open_input_file(path("fifo"), stop_);  // no writer yet: does not wait
  ASSERT_NE(file, nullptr);
  std::thread writer([this] {
    std::this_thread::sleep_for(milliseconds(50));
    // The temporary stream closes at the end of the statement, which gives the reader its end of
    // file.
    std::ofstream(path("fifo")) << ":0100000011\n";
  });
  // A plain non-blocking read of a fifo without a writer reports the end at once; taken as such,
  // it would leave the text empty here.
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
  // No writer ever opens this fifo, so the request is what ends the wait.
  EXPECT_THROW(file->read(buffer), StopRequest);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

TEST_F(PosixInputFileTest, APendingStopRequestIsTakenBeforeARead) {
  std::ofstream(path("a.hex"), std::ios::binary) << ":0100000011\n";
  auto file = open_input_file(path("a.hex"), stop_);
  ASSERT_NE(file, nullptr);
  stop_.request();
  char buffer[16];
  EXPECT_THROW(file->read(buffer), StopRequest);
  // The throw took the request but no bytes: the second read gets the whole line, 11 characters
  // and the newline.
  EXPECT_EQ(file->read(buffer), 12u);
}

}  // namespace
}  // namespace flasher
