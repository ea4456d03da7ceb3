// The window program's Linux operations, against real files, processes and
// pseudo-terminals.
#include "frontend/platform/linux_frontend_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "fifo_rescue.h"
#include "running_copy.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Reads the bytes unchanged, which matters for the carriage returns in the console output. A file
// that cannot be opened gives an empty text, so the comparison in the test fails.
std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The file is closed at the end of the first statement, before the permissions change. This order
// lets a test fill a file that nobody may read or write afterwards, and a script is no longer open
// for writing when it is started.
void write_text(const std::string& path, const std::string& text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

fs::perms perms_of(const std::string& path) {
  // Looks at the path itself and does not follow a link.
  return fs::symlink_status(path).permissions();
}

// A folder of the test's own as $TMPDIR, and the platform on it.
class LinuxPlatformTest : public ::testing::Test {
 protected:
  // The platform member is built before SetUp runs, so temp_folder has to look up TMPDIR after its
  // construction to give the expected folder.
  void SetUp() override {
    // This asks for the system's temporary folder and must come before TMPDIR is redirected. The
    // process number keeps test programs running at the same time apart.
    base_ = fs::temp_directory_path() / ("quillon-test-" + std::to_string(::getpid()));
    fs::create_directories(base_);
    ::setenv("TMPDIR", base_.c_str(), 1);
    // The user's number makes the folder name, as in "quillon-1000/" for user 1000. The final
    // slash is part of the expected answer.
    folder_ = (base_ / ("quillon-" + std::to_string(::getuid()))).string() + "/";
  }
  // Environment variables belong to the whole process, so without this a console mode set by one
  // test would carry over into the next.
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("FAKE_CONSOLE_MODE");
    ::unsetenv("FAKE_CONSOLE_OUT");
    fs::remove_all(base_);
  }

  // Waits (within a generous limit) for the program to end; how long that took.
  static steady_clock::duration wait(RunningProgram& program) {
    const auto start = steady_clock::now();
    while (!program.wait_for_end(milliseconds(50))) {
      // Gives up after 20 seconds instead of hanging the test run. The returned time is then above
      // the limits that callers check, so they fail.
      if (steady_clock::now() - start > std::chrono::seconds(20)) break;
    }
    return steady_clock::now() - start;
  }

  // The fake console host is to write what it showed into a file of the test's own.
  void record_console() { ::setenv("FAKE_CONSOLE_OUT", console_file().c_str(), 1); }
  // What it showed: the file it writes (whole, by a rename) once the program on the
  // terminal has ended, waited for within a generous limit; "" when none came.
  std::string recorded_console() const {
    const auto start = steady_clock::now();
    while (!fs::exists(console_file())) {
      if (steady_clock::now() - start > std::chrono::seconds(5)) return "";
      std::this_thread::sleep_for(milliseconds(25));
    }
    return read_text(console_file());
  }
  std::string console_file() const { return (base_ / "console.txt").string(); }

  fs::path base_;
  std::string folder_;
  // Knows a single embedded file and starts the fake console host in place of the real one.
  LinuxFrontendPlatform platform_{
      [](const std::string& type, const std::string& name) -> std::optional<std::string> {
        if (type == "EXEFILE" && name == "TESTFILE") return std::string("bytes");
        return std::nullopt;
      },
      FAKE_CONSOLE_HOST};
};

TEST(ParameterWords, SplitAtBlanksOnly) {
  struct Case {
    std::string parameters;
    std::vector<std::string> words;
  };
  // Blanks and tabs separate words, and several in a row make no empty words. Quotes, semicolons
  // and dollar signs are ordinary characters that stay in their word.
  const Case cases[] = {
      {"-B9600 -C2 -Pdefault.hex -Vdefault.hex",
       {"-B9600", "-C2", "-Pdefault.hex", "-Vdefault.hex"}},
      {"-B -C -Pdefault.hex", {"-B", "-C", "-Pdefault.hex"}},
      // No shell sees it: a typed baud text is odd words, nothing more.
      {"-B9600; rm -rf ~ -C1", {"-B9600;", "rm", "-rf", "~", "-C1"}},
      {"-B\"$(reboot)\" -C1", {"-B\"$(reboot)\"", "-C1"}},
      {"  -B96\t00  ", {"-B96", "00"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parameter_words(c.parameters), c.words) << c.parameters;
}

TEST_F(LinuxPlatformTest, ThePrivateTemporaryFolder) {
  const TempFolderAnswer answer = platform_.temp_folder();
  EXPECT_EQ(answer.path, folder_);
  EXPECT_EQ(answer.problem, "");
  // Reading, writing and entering for the owner and nothing for others, which is mode 0700.
  EXPECT_EQ(perms_of(folder_), fs::perms::owner_all);
  EXPECT_EQ(platform_.temp_folder().problem, "");  // asked again: still fine
}

TEST_F(LinuxPlatformTest, ATemporaryFolderThatIsNotSafeIsRefused) {
  struct Case {
    const char* name;
    // Puts something unsuitable where the private folder belongs. A false result skips the case,
    // as when changing the owner needs rights that the test does not have.
    std::function<bool(const std::string&)> spoil;  // false: cannot be made here
    const char* problem;
  };
  // A real folder for the link to point to, so a check that followed the link would find nothing
  // wrong.
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  const Case cases[] = {
      {"a link to another folder",
       [&](const std::string& folder) {
         fs::create_directory_symlink(elsewhere, folder);
         return true;
       },
       "is not a folder"},
      {"a file",
       [](const std::string& folder) {
         std::ofstream(folder) << "x";
         return true;
       },
       "is not a folder"},
      {"open to others",
       [](const std::string& folder) {
         fs::create_directory(folder);
         // Sets the mode explicitly to 0755, because the mode given at creation depends on the
         // process's umask.
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
         return true;
       },
       "is open to other users"},
      {"another user's",
       [](const std::string& folder) {
         fs::create_directory(folder, fs::path("/"));
         // Leaves the owner as the only thing wrong, so the expected message cannot come from the
         // permission check.
         fs::permissions(folder, fs::perms::owner_all);
         // The group value -1 leaves the group unchanged. Without the right to give files away the
         // call fails and the case is skipped.
         return ::chown(folder.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) == 0;  // as root
       },
       "belongs to another user"},
  };
  // Without the final slash the path names the entry itself, which is needed to put a file or a
  // link there. The messages name the folder in this form too.
  const std::string folder = folder_.substr(0, folder_.size() - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away what the previous case made. For a link this removes the link and not the folder
    // behind it.
    fs::remove_all(folder);
    if (!c.spoil(folder)) continue;
    const TempFolderAnswer answer = platform_.temp_folder();
    // The path is reported even when the folder is refused; the problem text alone tells the two
    // outcomes apart.
    EXPECT_EQ(answer.path, folder_);
    EXPECT_NE(answer.problem.find(folder + " " + c.problem), std::string::npos) << answer.problem;
    EXPECT_NE(answer.problem.find("TMPDIR"), std::string::npos) << answer.problem;
  }
}

TEST_F(LinuxPlatformTest, FilesAreWrittenNewAndNeverThroughALink) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  const std::string program = folder_ + "flasher.EXE";
  const std::string hex = folder_ + "default.hex";
  // The old content is longer than the new one, so a write that did not shorten the file would
  // leave a tail. The old mode also lets others read, which must be gone afterwards.
  write_text(program, "an older, longer content",
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                 fs::perms::others_read);
  platform_.create_file(program, "new", true);
  EXPECT_EQ(read_text(program), "new");
  EXPECT_EQ(perms_of(program), fs::perms::owner_all);  // it can be run, by its owner only
  // The source can only be read, while the copy is expected to be readable and writable by its
  // owner: the source's mode is not carried over.
  write_text(base_ / "source.hex", ":00000001FF\n", fs::perms::owner_read);
  EXPECT_EQ(platform_.copy_file((base_ / "source.hex").string(), hex), 0);
  EXPECT_EQ(read_text(hex), ":00000001FF\n");
  EXPECT_EQ(perms_of(hex), fs::perms::owner_read | fs::perms::owner_write);

  // A link in its place is not followed: the file it points to stays as it is.
  const fs::path target = base_ / "target";
  write_text(target, "keep", fs::perms::owner_read | fs::perms::owner_write);
  const std::string pif = folder_ + "flasher.pif";
  fs::create_symlink(target, pif);
  try {
    platform_.create_file(pif, "settings", false);
    ADD_FAILURE() << "a link was written through";
  } catch (const HandlerError& error) {
    // A search limited to position 0 tests for the beginning of the text. The system's reason
    // follows the colon and is left open here.
    EXPECT_EQ(std::string(error.what()).rfind("Cannot create file \"" + pif + "\": ", 0), 0u)
        << error.what();
  }
  EXPECT_EQ(read_text(target), "keep");
  // ELOOP is what Linux reports when a file is opened without following links and its last part is
  // a link.
  EXPECT_EQ(platform_.copy_file((base_ / "source.hex").string(), pif), ELOOP);
  EXPECT_EQ(read_text(target), "keep");
}

// A copy that fails tells why, in the system's words.
TEST_F(LinuxPlatformTest, CopyFailuresGiveTheSystemsReason) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  const std::string hex = folder_ + "default.hex";
  write_text(base_ / "source.hex", ":00000001FF\n", fs::perms::owner_read);
  // With no permissions at all, even the owner cannot open the file unless it is the superuser.
  write_text(base_ / "locked.hex", ":00000001FF\n", fs::perms::none);
  fs::create_directory(base_ / "folder.hex");
  struct Case {
    std::string from;
    std::string to;
    int error;
    const char* text;
  };
  // A vector and not an array, because the case of the locked file is added only for an ordinary
  // user. The third row fails at the target, not at the source: its folder does not exist.
  std::vector<Case> cases = {
      {(base_ / "missing.hex").string(), hex, ENOENT, "No such file or directory"},
      {(base_ / "folder.hex").string(), hex, EISDIR, "Is a directory"},
      {(base_ / "source.hex").string(), folder_ + "no-such-folder/default.hex", ENOENT,
       "No such file or directory"},
  };
  // The superuser reads any file.
  if (::geteuid() != 0) {
    cases.push_back({(base_ / "locked.hex").string(), hex, EACCES, "Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const int error = platform_.copy_file(c.from, c.to);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(platform_.error_text(error), c.text);
  }
}

// A FIFO or a device is no file to copy: reading one could wait for a writer for ever,
// or never end. Nor does writing wait for the reader of a FIFO in a file's place.
TEST_F(LinuxPlatformTest, NothingWaitsOnAFifoOrADevice) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  const std::string fifo = (base_ / "x.hex").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string planted = folder_ + "flasher.pif";
  ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
  write_text(base_ / "source.hex", ":00000001FF\n", fs::perms::owner_read);
  const testing::FifoRescue rescue_source(fifo, std::chrono::seconds(3));
  const testing::FifoRescue rescue_planted(planted, std::chrono::seconds(3));
  const auto started = steady_clock::now();
  for (const std::string& from : {fifo, std::string("/dev/null")}) {
    EXPECT_EQ(platform_.copy_file(from, folder_ + "default.hex"), kNotARegularFile) << from;
  }
  EXPECT_FALSE(fs::exists(folder_ + "default.hex"));
  EXPECT_EQ(platform_.error_text(kNotARegularFile), "Not a regular file");
  EXPECT_NE(platform_.copy_file((base_ / "source.hex").string(), planted), 0);
  EXPECT_THROW(platform_.create_file(planted, "settings", false), HandlerError);
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(LinuxPlatformTest, ExistsDeleteAndEmbeddedFiles) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  const std::string file = folder_ + "flasher.EXE";
  EXPECT_FALSE(platform_.file_exists(file));
  EXPECT_FALSE(platform_.file_exists(folder_));  // a folder is no file
  platform_.create_file(file, "x", true);
  EXPECT_TRUE(platform_.file_exists(file));
  EXPECT_TRUE(platform_.delete_file(file));
  EXPECT_FALSE(platform_.file_exists(file));
  // Deleting a file that is already gone answers false and does not throw.
  EXPECT_FALSE(platform_.delete_file(file));
  EXPECT_EQ(platform_.embedded_file("EXEFILE", "TESTFILE"), std::optional<std::string>("bytes"));
  // Type and name are swapped here, which must find nothing: their order matters.
  EXPECT_EQ(platform_.embedded_file("TESTFILE", "EXEFILE"), std::nullopt);
}

TEST_F(LinuxPlatformTest, ProcessesByTheirExecutablesEvenWhenDeleted) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  const std::string copy = folder_ + "FLASHER.EXE";
  std::vector<std::string> executables;
  {
    // The inner block keeps the copy running while its file is removed and the list is taken; the
    // checks follow after the block.
    const testing::RunningCopy running(copy);
    // For a removed file, Linux adds " (deleted)" to the link target under /proc. The check below
    // expects the plain path, so that addition must not reach the list.
    fs::remove(copy);  // the running program's file is gone
    executables = platform_.process_executables();
  }
  EXPECT_NE(std::find(executables.begin(), executables.end(), copy), executables.end());
  // The test's own process must be listed as well, so the list is not limited to programs in the
  // private folder.
  EXPECT_NE(std::find(executables.begin(), executables.end(), fs::read_symlink("/proc/self/exe")),
            executables.end());
}

// A program that has ended but whose parent has not yet taken its exit status (a
// zombie: an orphan waits for the system's first process to take it) runs no more.
TEST_F(LinuxPlatformTest, AProgramThatHasEndedIsNoRunningProcess) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  const std::string copy = folder_ + "FLASHER.EXE";
  fs::create_directories(folder_);
  fs::copy_file("/bin/true", copy);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(copy.c_str(), "true", nullptr);
    ::_exit(127);
  }
  // Ended, and left unreaped: waitid with WNOWAIT sees the end and leaves the zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  const std::vector<std::string> executables = platform_.process_executables();
  ::waitpid(pid, nullptr, 0);
  for (const std::string& executable : executables) {
    EXPECT_NE(fs::path(executable).filename(), "FLASHER.EXE") << executable;
  }
}

TEST_F(LinuxPlatformTest, AFileInUseCannotBeReplaced) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  const std::string program = folder_ + "flasher.EXE";
  // Lives until the end of the test, so the program is still running when its file is to be
  // replaced. Linux then refuses to open it for writing.
  const testing::RunningCopy running(program);
  try {
    platform_.create_file(program, "new", true);
    ADD_FAILURE() << "a running program was overwritten";
  } catch (const HandlerError& error) {
    EXPECT_NE(std::string(error.what()).find("Text file busy"), std::string::npos) << error.what();
  }
}

// A stand-in flasher: prints its words one per line, its folder and its terminal.
constexpr const char* kScript =
    "#!/bin/sh\nfor word in \"$@\"; do echo \"[$word]\"; done\necho \"dir=$(pwd)\"\n"
    "tty -s && echo terminal\n";

TEST_F(LinuxPlatformTest, TheFlasherRunsDirectlyOnATerminalInTheFolder) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  write_text(folder_ + "flasher.EXE", kScript, fs::perms::owner_all);
  record_console();
  std::unique_ptr<RunningProgram> program = platform_.start_program(
      folder_ + "flasher.EXE", "-B96 00; rm -rf x -C2 -Pdefault.hex", folder_);
  wait(*program);
  EXPECT_EQ(recorded_console(),
            "[-B96]\r\n[00;]\r\n[rm]\r\n[-rf]\r\n[x]\r\n[-C2]\r\n[-Pdefault.hex]\r\n"
            "dir=" +
                folder_.substr(0, folder_.size() - 1) + "\r\nterminal\r\n\ntitle=flasher.EXE\n");
}

TEST_F(LinuxPlatformTest, TheWaitEndsSoonAfterTheProgram) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  write_text(folder_ + "flasher.EXE", "#!/bin/sh\nsleep 0.2\n", fs::perms::owner_all);
  std::unique_ptr<RunningProgram> program =
      platform_.start_program(folder_ + "flasher.EXE", "", folder_);
  EXPECT_FALSE(program->wait_for_end(milliseconds(50)));
  const auto waited = wait(*program);
  EXPECT_LT(waited, milliseconds(600));
  EXPECT_TRUE(program->wait_for_end(milliseconds(50)));  // and stays ended
}

TEST_F(LinuxPlatformTest, ClosingTheConsoleHangsTheFlasherUp) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  write_text(folder_ + "flasher.EXE", "#!/bin/sh\nsleep 30\n", fs::perms::owner_all);
  ::setenv("FAKE_CONSOLE_MODE", "hangup", 1);
  std::unique_ptr<RunningProgram> program =
      platform_.start_program(folder_ + "flasher.EXE", "", folder_);
  EXPECT_LT(wait(*program), std::chrono::seconds(10));
}

TEST_F(LinuxPlatformTest, StartsThatFail) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  write_text(folder_ + "flasher.EXE", kScript, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* program;
    int error;
  };
  // A name in another case is no name of the file.
  for (const Case& c :
       {Case{"missing.exe", ENOENT}, Case{"flasher.EXE", EACCES}, Case{"flasher.exe", ENOENT}}) {
    try {
      platform_.start_program(folder_ + c.program, "-B -C", folder_);
      ADD_FAILURE() << c.program << " started";
    } catch (const StartFailure& failure) {
      EXPECT_EQ(failure.error_code, c.error) << c.program;
    }
  }
  EXPECT_EQ(platform_.error_text(ENOENT), "No such file or directory");
}

// Files that differ from the flasher's name in letter case alone, left by someone else:
// the very file written runs, and they are gone before it does.
TEST_F(LinuxPlatformTest, TheStartRunsTheFileItIsGivenAndRemovesItsCaseVariants) {
  ASSERT_EQ(platform_.temp_folder().problem, "");
  record_console();
  const std::vector<std::string> variants = {"flasher.exe", "FLASHER.EXE", "Flasher.Exe"};
  for (const std::string& variant : variants) {
    write_text(folder_ + variant, "#!/bin/sh\necho planted\n", fs::perms::owner_all);
  }
  write_text(folder_ + "flasher.EXE.old", "#!/bin/sh\n", fs::perms::owner_all);
  write_text(folder_ + "flasher.EXE", "#!/bin/sh\necho written\n", fs::perms::owner_all);
  wait(*platform_.start_program(folder_ + "flasher.EXE", "", folder_));
  EXPECT_EQ(recorded_console().substr(0, 9), "written\r\n");
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"flasher.EXE", "flasher.EXE.old"}));
}

}  // namespace
}  // namespace quillon
