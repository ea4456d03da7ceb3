// The window program's Windows operations against the real system (run under Wine):
// files in a folder of the test's own, the program's own resources, the process list,
// starting a program by a relative name in a working folder, and error texts.
#include "frontend/platform/win32_frontend_platform.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "common/win32_handle.h"
#include "common/win32_text.h"
#include "frontend/core/downloader.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Binary mode keeps CR LF and 0x1A as they are stored. A file that cannot be opened gives an empty
// string, so a comparison with expected bytes fails instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The stream is a temporary: it is closed, and its bytes written out, at the end of the statement,
// so the file can be opened or copied right after the call. An existing file is cut to the new
// content.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string this_program() {
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

// Keeps the separator: "C:\a\b.exe" gives "C:\a\". Without a backslash, npos + 1 wraps to 0 and
// the result is empty.
std::string folder_of(const std::string& path) {
  return path.substr(0, path.find_last_of('\\') + 1);
}

// A new folder of the test's own under the system's temporary folder, removed with what
// the test left in it.
class Win32PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, base);
    // Each test gets a new fixture object, so the counter is static to outlive it. With the
    // process id it keeps apart the folders of tests in one run and of runs at the same time.
    static int made = 0;
    folder_ = std::string(base) + "quillon-platform-" + std::to_string(::GetCurrentProcessId()) +
              "-" + std::to_string(++made) + "\\";
    // A fatal failure here makes GoogleTest skip the test body; TearDown still runs.
    ASSERT_TRUE(::CreateDirectoryA(folder_.c_str(), nullptr)) << folder_;
  }
  // Clears one level: files, and subfolders that are already empty. RemoveDirectoryA refuses a
  // folder with content, so a test that fills a subfolder must empty it itself. The search handle
  // is closed before the folder is removed, because an open one can keep it in place.
  void TearDown() override {
    WIN32_FIND_DATAA entry;
    const HANDLE found = ::FindFirstFileA((folder_ + "*").c_str(), &entry);
    if (found != INVALID_HANDLE_VALUE) {
      do {
        const std::string path = folder_ + entry.cFileName;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
          ::DeleteFileA(path.c_str());
        } else if (entry.cFileName[0] != '.') {
          ::RemoveDirectoryA(path.c_str());
        }
      } while (::FindNextFileA(found, &entry));
      ::FindClose(found);
    }
    ::RemoveDirectoryA(folder_.c_str());
  }

  // Ends with a backslash, so tests append bare file names to it.
  std::string folder_;
  Win32FrontendPlatform platform_;
};

// --- The temporary folder ---------------------------------------------------------------

// TMP decides the folder; restored after each case.
class TempFolderTest : public ::testing::TestWithParam<std::pair<std::string, bool>> {
 protected:
  void SetUp() override {
    // Room for the longest value Windows allows a variable, 32767 characters and the terminator.
    char old[32768] = {};
    // A length of 0 is taken as no variable; TearDown then passes null, which deletes TMP instead
    // of setting it.
    had_tmp_ = ::GetEnvironmentVariableA("TMP", old, sizeof old) > 0;
    old_tmp_ = old;
  }
  void TearDown() override {
    ::SetEnvironmentVariableA("TMP", had_tmp_ ? old_tmp_.c_str() : nullptr);
  }
  bool had_tmp_ = false;
  std::string old_tmp_;
};

// A path of `length` characters on drive C:, without a separator at its end.
std::string path_of_length(std::size_t length) {
  // The three characters of "C:\" count towards the length, so it must be at least 3. A length of
  // 258 becomes 259 with a separator and 260 with the terminator, which just fits; 259 comes to
  // 261 and does not.
  return "C:\\" + std::string(length - 3, 'q');
}

// (TMP, whether the folder fits in 260 characters with its separator and terminator)
INSTANTIATE_TEST_SUITE_P(Paths, TempFolderTest,
                         ::testing::Values(std::pair{std::string("C:\\quillon-tmp\\"), true},
                                           std::pair{std::string("C:\\quillon-tmp"), true},
                                           std::pair{path_of_length(258), true},
                                           std::pair{path_of_length(259), false}));

TEST_P(TempFolderTest, IsTmpWithASeparatorWhenItFits) {
  const auto& [tmp, fits] = GetParam();
  ASSERT_TRUE(::SetEnvironmentVariableA("TMP", tmp.c_str()));
  const TempFolderAnswer answer = Win32FrontendPlatform().temp_folder();
  if (fits) {
    // A separator is added only when TMP lacks one, so the first two cases expect the same path.
    const std::string expected = tmp.back() == '\\' ? tmp : tmp + "\\";
    EXPECT_EQ(answer.path, expected);
    EXPECT_EQ(answer.problem, "");
  } else {
    // Some systems give the size it would need, others fail: a problem, never a path.
    EXPECT_EQ(answer.path, "");
    EXPECT_NE(answer.problem, "");
  }
}

// --- The program's own resources ----------------------------------------------------------

TEST_F(Win32PlatformTest, EmbeddedFileIsFoundByTypeAndNameInAnyLanguage) {
  // The length is given because the content starts with a zero byte and holds another before
  // "end"; taken as a C string it would be empty. The count is 4 + "MZ" + CR LF + zero + "end" =
  // 12.
  EXPECT_EQ(platform_.embedded_file("EXEFILE", "TESTFILE"), std::string("\x00\x01\x7f\xffMZ\r\n\0"
                                                                        "end",
                                                                        12));
  // The same two words in the other order find nothing: the type comes first, then the name.
  EXPECT_EQ(platform_.embedded_file("TESTFILE", "EXEFILE"), std::nullopt);
  EXPECT_EQ(platform_.embedded_file("EXEFILE", "TESTFILE2"), std::nullopt);
}

// --- Files ----------------------------------------------------------------------------------

TEST_F(Win32PlatformTest, CreatedFileHoldsExactlyTheBytesAndReplacesALongerOne) {
  const std::string path = folder_ + "flasher.EXE";
  // Far longer than the 7 bytes written next, so any tail left from the old content would show in
  // the comparison.
  write_file(path, std::string(5000, 'x'));
  // Bytes that a text mode or a C string would spoil: a zero, which would end the text after "MZ",
  // a line feed and 0x1A.
  const std::string bytes("MZ\0\r\n\x1a\xff", 7);
  platform_.create_file(path, bytes, true);
  EXPECT_EQ(read_file(path), bytes);
}

// (the file to create, a file held open without sharing, the system's error)
struct CreateFailure {
  std::string name;
  // Empty when no file is to be held open.
  std::string held_open;
  DWORD error;
};

// Takes the folder and the platform object from Win32PlatformTest and adds only the parameter, so
// these cases get the same setup and cleanup.
class CreateFileFailureTest : public Win32PlatformTest,
                              public ::testing::WithParamInterface<CreateFailure> {};

INSTANTIATE_TEST_SUITE_P(
    Failures, CreateFileFailureTest,
    ::testing::Values(CreateFailure{"no-such-folder\\flasher.EXE", "", ERROR_PATH_NOT_FOUND},
                      CreateFailure{"flasher.pif", "flasher.pif", ERROR_SHARING_VIOLATION}));

TEST_P(CreateFileFailureTest, NamesThePathAndTheSystemsReason) {
  const CreateFailure& failure = GetParam();
  const std::string path = folder_ + failure.name;
  HANDLE held = INVALID_HANDLE_VALUE;
  if (!failure.held_open.empty()) {
    // Share mode 0 refuses any further open, even from this same process, so create_file meets the
    // sharing violation while this handle lives.
    held = ::CreateFileA((folder_ + failure.held_open).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
  }
  try {
    platform_.create_file(path, "bytes", false);
    // A non-fatal failure, so the test goes on and still closes the held handle.
    ADD_FAILURE() << "created " << path;
  } catch (const HandlerError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot create file \"" + path + "\": " + system_error_text(failure.error));
  }
  // Must come before TearDown: a file held without sharing cannot be deleted, and its folder would
  // stay behind.
  if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
}

TEST_F(Win32PlatformTest, FileExistsOnlyForAFile) {
  write_file(folder_ + "file", "x");
  ASSERT_TRUE(::CreateDirectoryA((folder_ + "folder").c_str(), nullptr));
  EXPECT_TRUE(platform_.file_exists(folder_ + "file"));
  // Windows file names ignore letter case.
  EXPECT_TRUE(platform_.file_exists(folder_ + "FILE"));
  EXPECT_FALSE(platform_.file_exists(folder_ + "folder"));
  EXPECT_FALSE(platform_.file_exists(folder_ + "missing"));
}

TEST_F(Win32PlatformTest, CopyReplacesTheTargetAndDeleteRemovesIt) {
  write_file(folder_ + "image.hex", "new");
  // Longer than the new content, to show that the copy does not leave the old end in place.
  write_file(folder_ + "default.hex", "an older and longer copy");
  EXPECT_EQ(platform_.copy_file(folder_ + "image.hex", folder_ + "default.hex"), 0);
  EXPECT_EQ(read_file(folder_ + "default.hex"), "new");
  // A failed copy tells why; the target stays as it was.
  EXPECT_EQ(platform_.copy_file(folder_ + "missing.hex", folder_ + "default.hex"),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read_file(folder_ + "default.hex"), "new");
  // Held without sharing, the source cannot be opened for reading by the copy.
  HANDLE held = ::CreateFileA((folder_ + "image.hex").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform_.copy_file(folder_ + "image.hex", folder_ + "default.hex"),
            ERROR_SHARING_VIOLATION);
  ::CloseHandle(held);
  EXPECT_TRUE(platform_.delete_file(folder_ + "default.hex"));
  EXPECT_FALSE(platform_.file_exists(folder_ + "default.hex"));
  EXPECT_FALSE(platform_.delete_file(folder_ + "default.hex"));
}

// A device or a pipe is no file: reading it could wait for ever, so it is not read, and
// a name in the device space is not even opened (a serial port that is opened changes
// its modem lines). The pipe listens for a client the whole time: a copy that opened
// it would connect. A pipe whose writer never writes holds a read that has begun;
// should one begin, the pipe is closed after a few seconds, and the test fails instead
// of hanging.
TEST_F(Win32PlatformTest, OnlyARegularFileIsCopied) {
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\quillon-platform-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  common::UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(connected);
  OVERLAPPED listen{};
  listen.hEvent = connected.get();
  ASSERT_FALSE(::ConnectNamedPipe(pipe, &listen));
  ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  std::mutex mutex;
  std::condition_variable copied;
  bool done = false;
  std::thread closer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    copied.wait_for(lock, 5s, [&] { return done; });
    ::CancelIoEx(pipe, &listen);
    DWORD count = 0;
    ::GetOverlappedResult(pipe, &listen, &count, TRUE);  // the listen has ended
    ::CloseHandle(pipe);
  });
  const std::string hex = folder_ + "default.hex";
  for (const std::string& from : {std::string("NUL"), common::to_utf8(pipe_name)}) {
    EXPECT_EQ(platform_.copy_file(from, hex), kNotARegularFile) << from;
  }
  EXPECT_EQ(::WaitForSingleObject(connected.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the copy opened the pipe";
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  copied.notify_one();
  closer.join();
  EXPECT_FALSE(platform_.file_exists(hex));
  EXPECT_EQ(platform_.error_text(kNotARegularFile), "Not a regular file");
}

TEST_F(Win32PlatformTest, TheCopyOfAReadOnlyFileCanBeDeleted) {
  const std::string locked = folder_ + "locked.hex";
  write_file(locked, ":00000001FF\r\n");
  ASSERT_TRUE(::SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(platform_.copy_file(locked, folder_ + "default.hex"), 0);
  EXPECT_EQ(read_file(folder_ + "default.hex"), ":00000001FF\r\n");
  EXPECT_TRUE(platform_.delete_file(folder_ + "default.hex"));
  ::SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// --- Processes ------------------------------------------------------------------------------

TEST_F(Win32PlatformTest, ProcessListHoldsThisProgram) {
  // The file name alone, as the folder part is cut off by its length.
  const std::string self = this_program().substr(folder_of(this_program()).size());
  EXPECT_TRUE(ProcessRunning(platform_, ascii_upper(self)));
  EXPECT_FALSE(ProcessRunning(platform_, "no-such-program.exe"));
}

// The started program reads its first parameter with atoi, which stops at the space: "400 -B ..."
// makes it stay for 400 ms. It opens "started.txt" by a relative name, so finding that file in
// folder_ also proves the working folder.
TEST_F(Win32PlatformTest, StartsARelativeNameInTheFolderAndWaitsForItsEnd) {
  // Written in one letter case, started in another, as the flasher is.
  ASSERT_TRUE(::CopyFileA((folder_of(this_program()) + "started_program.exe").c_str(),
                          (folder_ + "started.EXE").c_str(), FALSE));
  // Taken before the start, so the time measured covers the program's whole life and cannot fall
  // below its 400 ms sleep.
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<RunningProgram> running =
      platform_.start_program("started.exe", "400 -B -C -Pdefault.hex", folder_);
  EXPECT_FALSE(running->wait_for_end(50ms));
  while (!running->wait_for_end(50ms)) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  // Asking again after the end still says ended.
  EXPECT_TRUE(running->wait_for_end(50ms));
  const std::string record = read_file(folder_ + "started.txt");
  // The system reports a current folder without the closing backslash, except for a drive's root.
  const std::string expected_folder = folder_.substr(0, folder_.size() - 1);
  EXPECT_EQ(ascii_upper(record), ascii_upper(expected_folder + "\n400 -B -C -Pdefault.hex\n"));
}

// --- Names in other scripts ----------------------------------------------------------------

// A user whose temporary folder and hex file are named in scripts outside the ANSI code
// page: every operation reaches the very files, through the system's wide-character calls.
class OtherScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, base);
    // Greek and Cyrillic letters in one name, so a code page made for either script cannot spell
    // it. The base folder is read before TMP is changed below.
    folder_ = std::wstring(base) + L"quillon-\u0395\u03bb\u03bb\u03ac\u03b4\u03b1-" +
              L"\u041f\u0430\u043f\u043a\u0430-" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ASSERT_TRUE(::CreateDirectoryW(folder_.c_str(), nullptr));
    wchar_t old[32768] = {};
    // The wide call counts its buffer in characters, not bytes.
    had_tmp_ = ::GetEnvironmentVariableW(L"TMP", old, 32768) > 0;
    old_tmp_ = old;
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", folder_.c_str()));
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"TMP", had_tmp_ ? old_tmp_.c_str() : nullptr);
    // The folder can be removed only once it is empty, so a file that a test adds must be listed
    // here. Names that were not created do no harm.
    for (const wchar_t* name : {L"flasher.EXE", L"default.hex", L"started.EXE", L"started.txt",
                                L"\u03b5\u03b9\u03ba\u03cc\u03bd\u03b1.hex"}) {
      ::DeleteFileW((folder_ + name).c_str());
    }
    ::RemoveDirectoryW(folder_.c_str());
  }

  // Checks results without the platform object, by the wide path. It reads at most 4096 bytes, and
  // a file that cannot be opened gives a text that no expected content equals.
  static std::string read_wide_path(const std::wstring& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(cannot open)";
    char bytes[4096];
    DWORD count = 0;
    ::ReadFile(file, bytes, sizeof bytes, &count, nullptr);
    ::CloseHandle(file);
    return std::string(bytes, count);
  }

  std::wstring folder_;
  bool had_tmp_ = false;
  std::wstring old_tmp_;
  Win32FrontendPlatform platform_;
};

TEST_F(OtherScriptsTest, TemporaryFolderFilesAndTheStart) {
  // The platform takes and gives paths in UTF-8; the wide folder_ is kept for the test's own
  // system calls.
  const std::string folder = common::to_utf8(folder_);
  const TempFolderAnswer answer = platform_.temp_folder();
  EXPECT_EQ(answer.path, folder);
  EXPECT_EQ(answer.problem, "");

  const std::string image = folder + common::to_utf8(L"\u03b5\u03b9\u03ba\u03cc\u03bd\u03b1.hex");
  platform_.create_file(image, ":00000001FF\r\n", false);
  EXPECT_TRUE(platform_.file_exists(image));
  EXPECT_EQ(platform_.copy_file(image, folder + "default.hex"), 0);
  EXPECT_EQ(read_wide_path(folder_ + L"default.hex"), ":00000001FF\r\n");
  EXPECT_TRUE(platform_.delete_file(image));
  EXPECT_FALSE(platform_.file_exists(image));

  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring started = self;
  started = started.substr(0, started.find_last_of(L'\\') + 1) + L"started_program.exe";
  ASSERT_TRUE(::CopyFileW(started.c_str(), (folder_ + L"started.EXE").c_str(), FALSE));
  // With "0" the program writes its record and ends without staying.
  std::unique_ptr<RunningProgram> running = platform_.start_program("started.exe", "0", folder);
  const auto begun = std::chrono::steady_clock::now();
  while (!running->wait_for_end(50ms)) {
    ASSERT_LT(std::chrono::steady_clock::now() - begun, 20s);
  }
  EXPECT_EQ(read_wide_path(folder_ + L"started.txt"),
            folder.substr(0, folder.size() - 1) + "\n0\n");
}

// --- Error texts ----------------------------------------------------------------------------

TEST(Win32ErrorText, SystemTextWithoutItsEnding) {
  char raw[256] = {};
  ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   ERROR_FILE_NOT_FOUND, 0, raw, sizeof raw, nullptr);
  const std::string text = Win32FrontendPlatform().error_text(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  // The position 0 means that the raw system text begins with the trimmed one: only its ending may
  // be missing.
  EXPECT_EQ(std::string(raw).rfind(text, 0), 0u) << raw;
  // Rules out a space, CR or LF at the end. The cast keeps letters above 0x7F from counting as
  // negative.
  EXPECT_GT(static_cast<unsigned char>(text.back()), ' ');
  EXPECT_NE(text.back(), '.');
}

TEST(Win32ErrorText, CodeWithoutASystemText) {
  // The code appears in decimal: 0x7FFFFFFF is 2147483647.
  EXPECT_EQ(Win32FrontendPlatform().error_text(0x7FFFFFFF), "System error 2147483647");
}

}  // namespace
}  // namespace quillon
