// The window program's own costs around a flash run, measured on the real window with the
// Linux operations and the real flasher (offscreen):
// - the front end's CPU share while it waits for a running flasher (goal: under 1 % of
//   a core), measured on its one thread;
// - the time from the press of Flash to the flasher's first byte on the line, and from
//   the flasher's end to the clean-up done (goal: under 100 ms each).
// The line is a pseudo-terminal that this program reads; nothing answers, so the flasher
// keeps waking the bootloader until the bench stops it with SIGTERM.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "frontend/platform/linux_frontend_platform.h"
#include "frontend/qt/Unit1.h"
#include "frontend/qt/embedded_files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;
constexpr auto kWaitMeasured = std::chrono::milliseconds(2000);

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The window's thread (the bench's own threads, which play the line and watch the flasher,
// are left out).
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The flasher this process started: a child whose name is flasher.EXE.
pid_t find_flasher() {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (const dirent* entry = ::readdir(proc.get())) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(flasher.EXE)") == std::string::npos) continue;
    int ppid = 0;
    std::sscanf(line.c_str() + close + 2, "%*c %d", &ppid);
    if (ppid == ::getpid()) return static_cast<pid_t>(std::atoi(entry->d_name));
  }
  return -1;
}

struct Figures {
  double first_byte_ms = 0;
  double cleanup_ms = 0;
  double cpu_share = 0;
};

// One run: press Flash, wait for the first byte, measure the waiting, stop the flasher.
bool run_once(const QString& hex, Figures& figures) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
  qputenv("FLASHER_COM1", ::ptsname(master));
  std::atomic<bool> done{false};
  Clock::time_point first_byte{};
  std::thread line([&] {  // the far end of the line: notes the first byte, then drains
    char buffer[4096];
    while (!done) {
      pollfd in{master, POLLIN, 0};
      if (::poll(&in, 1, 20) > 0 && ::read(master, buffer, sizeof buffer) > 0 &&
          first_byte == Clock::time_point{}) {
        first_byte = Clock::now();
      }
    }
  });

  quillon::LinuxFrontendPlatform platform(quillon::embedded_resource, QUILLON);
  TForm1 form(platform);
  form.show();
  form.OpenDialog1->selectFile(hex);
  form.Edit1->setText(hex);
  Clock::time_point flasher_end{};
  std::thread end_watch;
  double cpu_start = 0;
  Clock::time_point wall_start;
  QTimer::singleShot(500, [&] {  // the run is under way: measure the waiting
    cpu_start = cpu_seconds();
    wall_start = Clock::now();
  });
  QTimer::singleShot(500 + kWaitMeasured.count(), [&] {
    figures.cpu_share = (cpu_seconds() - cpu_start) /
                        std::chrono::duration<double>(Clock::now() - wall_start).count();
    const pid_t flasher = find_flasher();
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, flasher, 0));
    end_watch = std::thread([&flasher_end, pidfd] {
      pollfd end{pidfd, POLLIN, 0};
      ::poll(&end, 1, 10000);
      flasher_end = Clock::now();
      ::close(pidfd);
    });
    ::kill(flasher, SIGTERM);
  });
  // The handler returns once the flasher has ended and the clean-up is done.
  const Clock::time_point press = Clock::now();
  QMetaObject::invokeMethod(&form, "flashClick", Qt::DirectConnection);
  const Clock::time_point cleaned_up = Clock::now();
  if (end_watch.joinable()) end_watch.join();
  done = true;
  line.join();
  ::close(master);
  figures.first_byte_ms = ms(first_byte - press);
  // Two threads see the two moments: within a few milliseconds, either may come first.
  figures.cleanup_ms = std::max(0.0, ms(cleaned_up - flasher_end));
  return first_byte != Clock::time_point{} && flasher_end != Clock::time_point{};
}

void report(const char* what, std::vector<double> values, double goal, const char* unit) {
  std::sort(values.begin(), values.end());
  const double median = values[values.size() / 2];
  std::printf("%-52s %8.2f %8.2f   < %g %-4s %s\n", what, median, values.back(), goal, unit,
              values.back() < goal ? "goal met" : "goal missed");
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QUILLON_CONSOLE_EXIT_WHEN_DONE", "1");
  QApplication application(argc, argv);
  QTemporaryDir tmp;
  qputenv("TMPDIR", tmp.path().toLocal8Bit());
  const QString hex = tmp.path() + "/image.hex";
  QFile file(hex);
  if (!file.open(QIODevice::WriteOnly)) return 1;
  file.write(":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n");
  file.close();

  std::vector<double> first, cleanup, cpu;
  for (int run = 0; run < kRuns; ++run) {
    Figures figures;
    if (!run_once(hex, figures)) {
      std::fprintf(stderr, "frontend_bench: run %d did not go as planned\n", run + 1);
      return 1;
    }
    first.push_back(figures.first_byte_ms);
    cleanup.push_back(figures.cleanup_ms);
    cpu.push_back(figures.cpu_share * 100);
    std::fprintf(stderr, "run %d: cpu %.2f %%, first byte %.1f ms, clean-up %.2f ms\n", run + 1,
                 figures.cpu_share * 100, figures.first_byte_ms, figures.cleanup_ms);
  }
  std::printf("%d runs                                               median      max   goal\n",
              kRuns);
  report("front end CPU while the flasher runs (% of a core)", cpu, 1, "%");
  report("Flash pressed -> flasher's first byte on the line (ms)", first, 100, "ms");
  report("flasher ended -> clean-up done (ms)", cleanup, 100, "ms");
  return 0;
}
