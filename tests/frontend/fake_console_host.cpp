// Stands in for the console host in the platform's tests: started as
// `fake_console_host --console-host --fd N --title T`, it either records everything the
// pseudo-terminal's master gives until the program on it has ended (FAKE_CONSOLE_MODE
// record, into FAKE_CONSOLE_OUT, with the title on a last line), or hangs the terminal
// up at once (hangup).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "--console-host") != 0) return 2;
  const int fd = std::atoi(argv[3]);
  const char* mode = std::getenv("FAKE_CONSOLE_MODE");
  if (mode != nullptr && std::strcmp(mode, "hangup") == 0) {
    ::close(fd);
    return 0;
  }
  std::string screen;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      screen.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: the program on the terminal has ended
    }
  }
  const char* out = std::getenv("FAKE_CONSOLE_OUT");
  if (out == nullptr) return 0;
  const std::string temporary = std::string(out) + ".tmp";
  std::ofstream(temporary, std::ios::binary) << screen << "\ntitle=" << argv[5] << "\n";
  std::rename(temporary.c_str(), out);
  return 0;
}
