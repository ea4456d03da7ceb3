#include "frontend/platform/linux_frontend_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/unique_fd.h"
#include "flasher/com_ports.h"
#include "flasher/platform/linux_com_map.h"
#include "flasher/platform/linux_host.h"
#include "frontend/core/downloader.h"

namespace quillon {
namespace {

// The console the flasher expects: 80 columns, 25 rows.
constexpr unsigned short kConsoleRows = 25;
constexpr unsigned short kConsoleColumns = 80;
constexpr const char* kConsoleTitle = "flasher.EXE";
// Characters of a process's executable name that are looked at.
constexpr std::size_t kExecutableNameMax = 260;

// What kind of file the status is: 0 for a regular file, EISDIR for a folder,
// kNotARegularFile for anything else.
int regular_file(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return 0;
  return S_ISDIR(status.st_mode) ? EISDIR : kNotARegularFile;
}

// Writes a new file in place of any file of that name, never through a link, and never
// waiting (for the reader of a FIFO); 0, errno or kNotARegularFile.
int write_new_file(const std::string& path, const std::string& bytes, mode_t mode) {
  common::UniqueFd fd(
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) return errno;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return errno;
  if (const int kind = regular_file(status)) return kind;
  if (::fchmod(fd.get(), mode) != 0) return errno;  // a file that was there keeps its mode
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd.release()) == 0 ? 0 : errno;
}

// Reads a whole regular file into `bytes`; 0, errno or kNotARegularFile. Anything else
// is not opened (opening a serial port resets many boards), and a file that turns into
// something else meanwhile is opened without waiting and not read.
int read_regular_file(const std::string& path, std::string& bytes) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno;
  if (const int kind = regular_file(status)) return kind;
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fstat(fd.get(), &status) != 0) return errno;
  if (const int kind = regular_file(status)) return kind;
  bytes.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads up to the end instead of asking for the size first, since files under /proc report a size
// of 0.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return bytes;
}

// The name in /proc/PID/stat (between the first "(" and the last ")"), or "" for a
// process that has ended (its state after the name: Z, a zombie whose parent has not yet
// taken its exit status, or X).
std::string short_process_name(const std::string& pid) {
  const std::optional<std::string> stat = read_whole_file("/proc/" + pid + "/stat");
  if (!stat) return "";
  const std::size_t open = stat->find('(');
  const std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  const std::size_t state = stat->find_first_not_of(' ', close + 1);
  if (state == std::string::npos || (*stat)[state] == 'Z' || (*stat)[state] == 'X') return "";
  return stat->substr(open + 1, close - open - 1);
}

// A process without a readable executable (one that has ended, or another user's) is
// known by its short name.
std::string process_executable(const std::string& pid) {
  char target[kExecutableNameMax + 1];
  // readlink adds no terminating zero, so the path is built from the returned length. A longer
  // target is cut to the limit without an error.
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, kExecutableNameMax);
  // The link cannot be read for kernel threads or, as a rule, for other users' processes; the
  // short name, which the kernel cuts to 15 characters for ordinary processes, takes its place.
  if (n <= 0) return short_process_name(pid);
  std::string path(target, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  // The kernel adds this suffix once the running file has been unlinked. Left on, it would keep a
  // running flasher whose file is gone from matching by name.
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  return path;
}

// Picks the process folders out of /proc, whose other entries, such as "self" or "meminfo", fail
// the test.
bool all_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Reports an errno to the parent through the pipe and ends the child.
[[noreturn]] void child_failed(int report_fd) {
  // Saved first, because the write may change errno. Ending with _exit leaves the exit handlers
  // and stdio buffers inherited from the parent alone.
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// After a fork: waits for the child's exec; 0 when it went through, else its errno.
int exec_result(int report_fd) {
  // A successful exec closes the child's write end, so the read returns 0 at end of file; a failed
  // one delivers a whole int. The caller must close its own write end first, or the end of file
  // would never come.
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(report_fd, &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

// A signal mask and ignored signals survive exec, so the started program would otherwise inherit
// the front end's settings.
void default_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

// The flasher on the slave side of a pseudo-terminal, as the session leader with it as
// controlling terminal, in `folder`. The child's pid, or throws StartFailure.
pid_t start_on_terminal(int slave, const std::string& folder, const std::string& path,
                        const std::vector<std::string>& words, const std::string& argv0) {
  // Built before the fork, so the child need not allocate memory, which can deadlock when another
  // thread held the allocator's lock at the fork. The pointers lead into argv0 and words, which
  // must stay unchanged until the exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw StartFailure{errno};
  common::UniqueFd report_read(report[0]);
  common::UniqueFd report_write(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw StartFailure{errno};
  if (pid == 0) {
    default_signals_in_child();
    // The order matters: only a session leader without a controlling terminal can take one with
    // TIOCSCTTY.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) child_failed(report[1]);
    // Copies made by dup2 lack close-on-exec, so they stay open as the flasher's input, output and
    // error output.
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(slave, fd) < 0) child_failed(report[1]);
    }
    // execv resolves its path after this change, and start_program builds that path from the
    // folder, so the folder must be absolute, as temp_folder gives it.
    if (::chdir(folder.c_str()) != 0) child_failed(report[1]);
    ::execv(path.c_str(), argv.data());
    child_failed(report[1]);
  }
  report_write = common::UniqueFd();
  // The failed child has already reported and is ending; waiting for it here leaves no zombie.
  if (const int error = exec_result(report_read.get())) {
    ::waitpid(pid, nullptr, 0);
    throw StartFailure{error};
  }
  return pid;
}

// The console host on the master, in a process of its own that nobody waits for (it
// stays until the user closes it). 0 or errno.
int start_console_host(const std::string& program, int master) {
  // The number stays right in the host because descriptors keep their numbers through fork and
  // exec.
  const std::string fd_text = std::to_string(master);
  const char* argv[] = {program.c_str(), "--console-host", "--fd", fd_text.c_str(),
                        "--title",       kConsoleTitle,    nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  common::UniqueFd report_read(report[0]);
  common::UniqueFd report_write(report[1]);
  const pid_t middle = ::fork();
  if (middle < 0) return errno;
  if (middle == 0) {
    // The grandchild is left to init, which reaps it when the user closes its window.
    const pid_t host = ::fork();
    if (host != 0) ::_exit(host < 0 ? 1 : 0);
    default_signals_in_child();
    ::setsid();
    // Clears the close-on-exec flag that start_program set, in this process only, so that the host
    // still has the master after its exec.
    if (::fcntl(master, F_SETFD, 0) != 0) child_failed(report[1]);
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    child_failed(report[1]);
  }
  report_write = common::UniqueFd();
  // The middle process exits straight after its fork, so this wait is short. The exec report comes
  // from the grandchild, which has its own copy of the write end.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  return exec_result(report_read.get());
}

// Watches one child and reaps it. Once ended_ is set the pid must not be used again, because the
// kernel may give a reaped number to another process.
class RunningFlasher final : public RunningProgram {
 public:
  // A pidfd becomes readable when its process ends, so the poll below wakes at that moment instead
  // of at the timeout.
  explicit RunningFlasher(pid_t pid)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~RunningFlasher() override {
    // WNOHANG keeps the destructor from blocking on a flasher that is still running.
    if (!ended_) ::waitpid(pid_, nullptr, WNOHANG);
  }

  bool wait_for_end(std::chrono::milliseconds timeout) override {
    if (ended_ || reaped()) return true;
    pollfd end{pidfd_.get(), POLLIN, 0};
    // Without a pidfd (an old kernel) the wait is a plain pause between looks.
    const int ready = ::poll(&end, pidfd_.get() >= 0 ? 1 : 0, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) return ended_ = true;  // a wait that cannot be performed
    return reaped();
  }

 private:
  bool reaped() {
    const pid_t result = ::waitpid(pid_, nullptr, WNOHANG);
    // waitpid gives 0 while the child runs. An error such as ECHILD counts as the end, or the loop
    // in RunAndWait would go on for ever.
    if (result == pid_ || (result < 0 && errno != EINTR)) ended_ = true;
    return ended_;
  }

  pid_t pid_;
  common::UniqueFd pidfd_;
  bool ended_ = false;
};

}  // namespace

// Splits at spaces and tabs only; quotes have no special meaning. In "-B9600  -C2" the first word
// ends at 6 and the second starts at 8.
std::vector<std::string> parameter_words(const std::string& parameters) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < parameters.size()) {
    const std::size_t start = parameters.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    // For the last word find_first_of gives npos, the largest value, and min turns it into the
    // text's length.
    const std::size_t end = std::min(parameters.find_first_of(" \t", start), parameters.size());
    words.push_back(parameters.substr(start, end - start));
    at = end;
  }
  return words;
}

void remove_case_variants(const std::string& path) {
  const std::size_t separator = path.rfind('/');
  const std::string folder = separator == std::string::npos ? "./" : path.substr(0, separator + 1);
  const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  std::vector<std::string> variants;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    const std::string wanted = ascii_upper(name);
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string entry_name = entry->d_name;
      if (entry_name != name && ascii_upper(entry_name) == wanted) variants.push_back(entry_name);
    }
  }
  for (const std::string& variant : variants) ::unlink((folder + variant).c_str());
}

// `program` is what start_program later runs as the console host. It goes to execv, which does not
// search PATH, so it must be a path.
std::unique_ptr<FrontendPlatform> make_frontend_platform(EmbeddedLookup embedded,
                                                         std::string program) {
  return std::make_unique<LinuxFrontendPlatform>(std::move(embedded), std::move(program));
}

LinuxFrontendPlatform::LinuxFrontendPlatform(EmbeddedLookup embedded, std::string console_host)
    : embedded_(std::move(embedded)), console_host_(std::move(console_host)) {}

TempFolderAnswer LinuxFrontendPlatform::temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored. For user 1000, "/var/tmp//" gives "/var/tmp/quillon-1000/".
  std::string base = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string folder = base + "/quillon-" + std::to_string(::getuid());
  TempFolderAnswer answer{folder + "/", ""};
  const std::string advice = " Remove it, or set TMPDIR to a folder of your own.";
  // EEXIST is the usual result after the first call; whatever holds the name is then examined
  // below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    answer.problem = "Cannot make the temporary folder " + folder + ": " + std::strerror(errno);
    return answer;
  }
  struct stat status {};
  // lstat does not follow a link, so a link to a folder fails the folder test that comes next.
  if (::lstat(folder.c_str(), &status) != 0) {
    answer.problem = "Cannot use the temporary folder " + folder + ": " + std::strerror(errno);
  } else if (!S_ISDIR(status.st_mode)) {
    answer.problem = "The temporary folder " + folder + " is not a folder." + advice;
  } else if (status.st_uid != ::getuid()) {
    answer.problem = "The temporary folder " + folder + " belongs to another user." + advice;
  } else if ((status.st_mode & 077) != 0) {
    // The mask picks the group's and others' bits: 0700 leaves 0, while 0755 leaves 055 and is
    // refused.
    answer.problem = "The temporary folder " + folder + " is open to other users." + advice;
  }
  return answer;
}

std::optional<std::string> LinuxFrontendPlatform::embedded_file(const std::string& type,
                                                                const std::string& name) {
  return embedded_(type, name);
}

void LinuxFrontendPlatform::create_file(const std::string& path, const std::string& bytes,
                                        bool program) {
  if (const int error = write_new_file(path, bytes, program ? 0700 : 0600)) {
    throw HandlerError("Cannot create file \"" + path + "\": " + error_text(error));
  }
}

bool LinuxFrontendPlatform::file_exists(const std::string& path) {
  struct stat status {};
  // stat follows links, so a link to a file counts as existing and a dangling one does not.
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

int LinuxFrontendPlatform::copy_file(const std::string& from, const std::string& to) {
  std::string bytes;
  if (const int error = read_regular_file(from, bytes)) return error;
  return write_new_file(to, bytes, 0600);
}

bool LinuxFrontendPlatform::delete_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

std::vector<std::string> LinuxFrontendPlatform::process_executables() {
  std::vector<std::string> executables;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return executables;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!all_digits(entry->d_name)) continue;
    std::string executable = process_executable(entry->d_name);
    // An empty name means the process ended during the listing or could not be read.
    if (!executable.empty()) executables.push_back(std::move(executable));
  }
  return executables;
}

std::unique_ptr<RunningProgram> LinuxFrontendPlatform::start_program(const std::string& program,
                                                                     const std::string& parameters,
                                                                     const std::string& folder) {
  const std::string file = program.starts_with('/') ? program : folder + program;
  remove_case_variants(file);
  int master_fd = -1;
  int slave_fd = -1;
  winsize size{kConsoleRows, kConsoleColumns, 0, 0};
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) throw StartFailure{errno};
  common::UniqueFd master(master_fd);
  common::UniqueFd slave(slave_fd);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
  const pid_t pid =
      start_on_terminal(slave.get(), folder, file, parameter_words(parameters), program);
  slave = common::UniqueFd();
  if (const int error = start_console_host(console_host_, master.get())) {
    master = common::UniqueFd();  // the flasher is hung up, and ends
    ::waitpid(pid, nullptr, 0);
    throw StartFailure{error};
  }
  return std::make_unique<RunningFlasher>(pid);
}

std::string LinuxFrontendPlatform::error_text(int error_code) {
  if (error_code == kNotARegularFile) return kNotARegularFileText;
  std::string text = std::strerror(error_code);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

std::vector<std::string> LinuxFrontendPlatform::port_lines() {
  // The flasher's own map: the same devices it will open.
  const flasher::ComMap map = flasher::linux_com_map(flasher::device_root());
  std::vector<std::string> lines;
  for (int number = 1; number <= flasher::kComPortCount; ++number) {
    lines.push_back(map.line(number));
  }
  return lines;
}

}  // namespace quillon
