// The simtarget tool over its pseudo-terminal, as the flasher meets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "simulator/pty_server.h"
#include "simulator/wire.h"

namespace simulator {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Bounds a single wait, not a whole test: reads that get data in pieces start it anew for each
// piece.
constexpr int kTimeoutMs = 10'000;

// simtarget as a child process, its stdout on a pipe; killed if a test leaves it running.
class Tool {
 public:
  // Forks and runs the tool with its output going into the pipe. If pipe or fork fails, pid_ stays
  // -1 and the tests notice by the empty first line. The parent closes its copy of the write end,
  // as otherwise the read end would not report end of file when the child exits.
  explicit Tool(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // The pointers lead into args, which is held by value and so stays alive until execv has
      // replaced the process. execv finds the end of the list by the null pointer.
      std::vector<char*> argv = {const_cast<char*>(SIMTARGET_PATH)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(SIMTARGET_PATH, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    stdout_ = common::UniqueFd(out[0]);
  }
  // The check matters because kill takes -1 to mean every process the caller may signal. Waiting
  // after SIGKILL reaps the child, so no zombie is left behind.
  ~Tool() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The first line it prints, "" when none comes in time.
  std::string first_line() {
    // Reading one byte at a time leaves whatever follows the newline in the pipe. If the output
    // ends or stalls in the middle of a line, the part read so far is returned.
    std::string line;
    char c;
    while (::poll(std::vector<pollfd>{{stdout_.get(), POLLIN, 0}}.data(), 1, kTimeoutMs) > 0 &&
           ::read(stdout_.get(), &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    return line;
  }

  void signal(int number) { ::kill(pid_, number); }

  // The exit status once it has ended by itself, -1 when it does not within the timeout.
  int wait_exit() {
    for (int waited = 0; waited < kTimeoutMs; waited += 10) {
      int status = 0;
      // WNOHANG makes waitpid return at once while the child still runs, so the loop can give up
      // after the timeout instead of hanging the test.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped here and its pid may be used again by the system, so the destructor
        // must not signal it.
        pid_ = -1;
        // Death by a signal gives 128 plus its number, as shells report it: SIGTERM, 15, gives
        // 143. It can't be mistaken for a normal exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::poll(nullptr, 0, 10);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  common::UniqueFd stdout_;
};

// O_NOCTTY keeps the terminal from becoming the test's controlling terminal. Raw mode turns off
// echo, line buffering and character translation, which would alter or hold back binary bytes. The
// speed is only a stored setting on a pseudo-terminal, but the tool can read it there and report
// it. When the open fails, the invalid descriptor is returned for the caller to check.
common::UniqueFd open_raw(const std::string& path, speed_t speed) {
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY));
  termios settings{};
  if (fd.get() >= 0 && ::tcgetattr(fd.get(), &settings) == 0) {
    ::cfmakeraw(&settings);
    ::cfsetspeed(&settings, speed);
    ::tcsetattr(fd.get(), TCSANOW, &settings);
  }
  return fd;
}

// ASSERT_EQ returns from its function, so this has to be void. A failure ends send alone and the
// calling test goes on.
void send(const common::UniqueFd& fd, const Bytes& bytes) {
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads n bytes, or what came of them within the timeout.
Bytes receive(const common::UniqueFd& fd, std::size_t n) {
  Bytes bytes;
  pollfd waiting{fd.get(), POLLIN, 0};
  while (bytes.size() < n && ::poll(&waiting, 1, kTimeoutMs) > 0) {
    std::uint8_t buffer[64];
    // Asks for no more than is still missing, so bytes of a later answer stay queued for the next
    // call.
    const ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, n - bytes.size()));
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

// Splits each line at its first equals sign and skips lines without one. A missing file gives an
// empty map, and looking up a counter there yields "", which fails the comparison in the test.
std::map<std::string, std::string> read_stats(const std::string& path) {
  std::map<std::string, std::string> stats;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) stats[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return stats;
}

// The process id keeps test processes running at the same time from using each other's files.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "simtarget_" + std::to_string(::getpid()) + "_" + name;
}

TEST(SimtargetTool, ConnectsAnswersAndEndsAfterTheRequestedRuns) {
  const std::string link = temp_path("link");
  const std::string stats = temp_path("stats");
  // The expected rate differs on purpose from the 19200 at which the port is opened below, so that
  // the mismatch counter has something to count.
  Tool tool({"--link", link, "--stats", stats, "--exit-after-runs", "1", "--pace", "--expect-baud",
             "38400"});
  // Waiting for this line also makes sure that the tool is up before the link is opened.
  const std::string slave = tool.first_line();
  ASSERT_FALSE(slave.empty());
  common::UniqueFd port = open_raw(link, B19200);
  ASSERT_GE(port.get(), 0) << link;

  send(port, {'x', 'K', 'w', 'i', 'z'});
  EXPECT_EQ(receive(port, 1), Bytes{ANS_CONNECT});
  // The single 0xFF between the connect answer and CMD_SYNC is the one byte that
  // connect_to_sync_bytes reports.
  send(port, {0xFF, ESCAPE, CMD_SYNC, ESCAPE, CMD_SIGNATURE});
  // The first ANS_SUCCESS answers the sync. The length 4 covers the three signature bytes and the
  // closing ANS_SUCCESS.
  EXPECT_EQ(receive(port, 7), (Bytes{ANS_SUCCESS, ANS_ANSWER, 4, 0x5A, 0x4D, 0x32, ANS_SUCCESS}));
  send(port, {ESCAPE, CMD_END, ESCAPE, CMD_SYNC, ESCAPE, CMD_START});
  EXPECT_EQ(receive(port, 1), Bytes{ANS_SUCCESS});
  port = common::UniqueFd();  // the tool leaves once the client has closed the port
  EXPECT_EQ(tool.wait_exit(), 0);

  std::map<std::string, std::string> counters = read_stats(stats);
  EXPECT_EQ(counters["runs"], "1");
  EXPECT_EQ(counters["connect_to_sync_bytes"], "1");
  EXPECT_EQ(counters["line_baud"], "19200");
  EXPECT_EQ(counters["baud_mismatch"], "1");
  EXPECT_NE(::access(link.c_str(), F_OK), 0);  // the link went with the tool
  std::remove(stats.c_str());
}

TEST(SimtargetTool, StopsCleanlyOnSigterm) {
  const std::string stats = temp_path("stopped");
  Tool tool({"--stats", stats, "--one-wire"});
  const std::string slave = tool.first_line();
  ASSERT_FALSE(slave.empty());
  common::UniqueFd port = open_raw(slave, B115200);
  send(port, {'K', 'w', 'i', 'z'});
  // On one wire the host hears its own four bytes before the answer. Reading all five first means
  // that the tool has taken in the whole init string before the signal, so the counters below are
  // settled.
  EXPECT_EQ(receive(port, 5), (Bytes{'K', 'w', 'i', 'z', ANS_CONNECT}));
  tool.signal(SIGTERM);
  EXPECT_EQ(tool.wait_exit(), 0);
  std::map<std::string, std::string> counters = read_stats(stats);
  EXPECT_EQ(counters["runs"], "0");
  EXPECT_EQ(counters["connected"], "1");
  EXPECT_EQ(counters["bytes_heard"], "4");
  std::remove(stats.c_str());
}

}  // namespace
}  // namespace simulator
