/*
 * Runs the simulated bootloader behind a terminal from a single poll loop. Bytes read get an
 * arrival time and go into the line; answers wait there until they are due, then move to output_
 * and leave as fast as the terminal takes them. Each finished run saves the flash and the
 * counters, and a stop signal or the requested number of runs ends the loop. Times are
 * microseconds since start_, so due times and the poll timeout compare directly.
 */
#include "simulator/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "flasher/platform/line_pacer.h"
#include "simulator/tty_settings.h"

namespace simulator {

using flasher::Micros;

namespace {

// The rate of a serial device served without --baud.
constexpr std::uint32_t kDeviceBaud = 115200;

// Reads errno when called, so it must follow the failed call before anything else can change
// errno.
std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Written beside the target and renamed over it, so that a reader never sees half a file.
void write_file(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  {
    // The inner block closes the file, and so flushes it, before the rename.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    throw system_error("cannot rename to " + path);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

timespec to_timespec(Micros d) {
  // A time already past becomes zero, since ppoll rejects a negative timeout. 1'500'000 us turn
  // into 1 s and 500'000'000 ns.
  const std::int64_t us = std::max<std::int64_t>(d.count(), 0);
  return timespec{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
}

}  // namespace

PtyServer::PtyServer(ServerOptions options)
    : options_(std::move(options)), line_(options_.target, options_.faults, false) {
  if (options_.baud != 0) line_.set_byte_ns(flasher::byte_time_ns(options_.baud));
  line_.set_echo_delay(options_.echo_delay);
  if (options_.device.empty()) {
    open_pty();
  } else {
    open_device();
  }
  load_flash();
  // The link comes last: it needs path_, and a constructor that throws runs no destructor, so a
  // link made before a failure would stay behind.
  make_link();
}

PtyServer::~PtyServer() {
  if (options_.link.empty()) return;
  char target[4096];
  // The link is removed only while it still names our terminal, as another server may have
  // replaced it since. readlink adds no terminating zero, hence the length passed to the string.
  const ssize_t n = ::readlink(options_.link.c_str(), target, sizeof target);
  if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path_)
    ::unlink(options_.link.c_str());
}

void PtyServer::open_pty() {
  terminal_ = common::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY));
  const int master = terminal_.get();
  if (master < 0) throw system_error("posix_openpt");
  // The slave cannot be opened until the master has been unlocked.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0)
    throw system_error("cannot unlock the pty");
  char name[256];
  if (::ptsname_r(master, name, sizeof name) != 0) throw system_error("ptsname");
  path_ = name;
  // With no slave open the master reads EIO; our own open slave keeps it quiet between clients.
  own_slave_ = common::UniqueFd(::open(name, O_RDWR | O_NOCTTY));
  if (own_slave_.get() < 0) throw system_error("cannot open " + path_);
  // Raw mode from the start keeps the terminal from echoing answers back to the master or
  // translating bytes. The rate is left for the client to set.
  if (!set_raw_line(own_slave_.get(), std::nullopt)) throw system_error("cannot set up " + path_);
  // A client that stops reading must not block the loop in write.
  if (::fcntl(master, F_SETFL, O_NONBLOCK) != 0) throw system_error("fcntl");
}

void PtyServer::open_device() {
  path_ = options_.device;
  terminal_ = common::UniqueFd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (terminal_.get() < 0) throw system_error("cannot open " + path_);
  // A real device needs a rate even when the simulated line is not paced, so zero falls back to
  // the default here only.
  const std::uint32_t baud = options_.baud != 0 ? options_.baud : kDeviceBaud;
  if (!set_raw_line(terminal_.get(), baud)) throw system_error("cannot set up " + path_);
}

void PtyServer::make_link() {
  if (options_.link.empty()) return;
  struct stat existing {};
  // An old link is replaced; anything else in the way is left alone.
  if (::lstat(options_.link.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
    ::unlink(options_.link.c_str());
  }
  if (::symlink(path_.c_str(), options_.link.c_str()) != 0) {
    throw system_error("cannot link " + options_.link);
  }
}

void PtyServer::load_flash() {
  if (options_.flash_in.empty()) return;
  const std::vector<std::uint8_t> image = read_file(options_.flash_in);
  if (!line_.bootloader().load_flash(image)) {
    throw std::runtime_error(options_.flash_in + " is larger than the flash");
  }
}

Micros PtyServer::now() const {
  return std::chrono::duration_cast<Micros>(Clock::now() - start_);
}

bool PtyServer::finished() const {
  // Zero means no limit, so such a server ends only through the stop descriptor or an error.
  return options_.exit_after_runs != 0 && runs_seen_ >= options_.exit_after_runs;
}

void PtyServer::serve(int stop_fd) {
  for (;;) {
    move_due_output();
    write_output();
    // The last run's answers may still be crossing the line or waiting for the terminal, so both
    // must be empty before the loop may end.
    if (finished() && output_.empty() && line_.next() == nullptr) {
      wait_for_client_to_close();
      break;
    }
    if (!wait(stop_fd)) break;
  }
  write_stats();
}

void PtyServer::wait_for_client_to_close() {
  // Closing the master would hang up the slave with the last answers unread: the flasher
  // closes its port once it has them, or it is given a while to.
  if (own_slave_.get() < 0) return;
  // While our own slave is open the master never sees a hangup, so it has to go before the poll.
  own_slave_ = common::UniqueFd();
  constexpr int kGraceMs = 2000;
  // No events are asked for, yet poll still reports POLLHUP, which comes when the last slave is
  // closed.
  pollfd master{terminal_.get(), 0, 0};
  ::poll(&master, 1, kGraceMs);
}

bool PtyServer::wait(int stop_fd) {
  short events = finished() ? 0 : POLLIN;
  // POLLOUT is asked for only with bytes to write; a terminal with room would otherwise wake the
  // loop without pause.
  if (!output_.empty()) events |= POLLOUT;
  pollfd fds[2] = {{terminal_.get(), events, 0}, {stop_fd, POLLIN, 0}};
  const LineByte* next = line_.next();
  timespec timeout{};
  // Sleeps until the next answer is due, or without limit when none is on its way. ppoll is finer
  // than poll's whole milliseconds, which matters as a byte at 115200 Baud lasts about 87 us.
  if (next != nullptr) timeout = to_timespec(next->time - now());
  if (::ppoll(fds, 2, next != nullptr ? &timeout : nullptr, nullptr) < 0) {
    // A signal only ends this wait; the loop then works out a new timeout.
    if (errno == EINTR) return true;
    throw system_error("poll");
  }
  if (fds[1].revents != 0) return false;
  const short seen = fds[0].revents;
  if (seen & POLLIN) read_input();
  if (seen & POLLOUT) write_output();
  // With input still pending the hangup waits for a later round, so that the client's last bytes
  // are read first.
  if ((seen & (POLLHUP | POLLERR | POLLNVAL)) && !(seen & POLLIN)) {
    throw std::runtime_error(path_ + " hung up");
  }
  return true;
}

void PtyServer::read_input() {
  std::uint8_t buffer[4096];
  const ssize_t n = ::read(terminal_.get(), buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    throw system_error("cannot read " + path_);
  }
  if (n == 0) throw std::runtime_error(path_ + " closed");
  // The client may have changed its rate before sending these bytes, so the rate is updated before
  // they are timed.
  follow_line_rate();
  const Micros read_at = now();
  // Bytes behind the one that completes the last requested run are discarded.
  for (ssize_t i = 0; i < n && !finished(); ++i) hear(buffer[i], read_at);
}

void PtyServer::follow_line_rate() {
  // On Linux a pty master reports the settings of its slave, so this is the rate the client has
  // set.
  const std::optional<std::uint32_t> rate = read_line_rate(terminal_.get());
  if (!rate || *rate == 0) return;
  line_rate_ = rate;
  if (options_.pace) line_.set_byte_ns(flasher::byte_time_ns(*rate));
  // The same wrong rate is reported once in a row, not at every read. rate_mismatch_ stays set
  // even if the client later changes to the expected rate.
  if (options_.expect_baud != 0 && *rate != options_.expect_baud && *rate != reported_rate_) {
    reported_rate_ = *rate;
    rate_mismatch_ = true;
    std::cerr << "simtarget: the line runs at " << *rate << " Baud, expected "
              << options_.expect_baud << "\n";
  }
}

void PtyServer::hear(std::uint8_t byte, Micros read_at) {
  Micros arrival = read_at;
  if (line_.byte_ns() != 0) {
    // Bytes read together were sent back to back: each takes its line time after the last.
    const std::uint64_t read_ns = static_cast<std::uint64_t>(read_at.count()) * 1000;
    // With a byte time of 100'000 ns, three bytes read at 1'000 us arrive at 1'100, 1'200 and
    // 1'300 us, and one read at 1'250 us queues behind them at 1'400. The sum is kept in
    // nanoseconds so that rounding does not build up over a long transfer.
    last_arrival_ns_ = std::max(read_ns, last_arrival_ns_) + line_.byte_ns();
    arrival = Micros(static_cast<std::int64_t>(last_arrival_ns_ / 1000));
  }
  line_.send(byte, arrival);
  // Checked after each byte, so the flash is saved before the next byte can begin to change it.
  if (line_.bootloader().runs_finished() != runs_seen_) run_finished();
}

void PtyServer::run_finished() {
  runs_seen_ = line_.bootloader().runs_finished();
  if (!options_.flash_out.empty()) {
    const std::vector<std::uint8_t>& flash = line_.bootloader().flash();
    write_file(options_.flash_out, std::string(flash.begin(), flash.end()));
  }
  write_stats();
}

void PtyServer::move_due_output() {
  const Micros t = now();
  while (line_.next() != nullptr && line_.next()->time <= t) output_.push_back(line_.take().byte);
}

void PtyServer::write_output() {
  if (output_.empty()) return;
  const ssize_t n = ::write(terminal_.get(), output_.data(), output_.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    throw system_error("cannot write " + path_);
  }
  // The terminal may take only part; the rest stays in order for the next POLLOUT.
  output_.erase(output_.begin(), output_.begin() + n);
}

void PtyServer::write_stats() const {
  if (options_.stats.empty()) return;
  const Bootloader& bootloader = line_.bootloader();
  const Stats& stats = bootloader.stats();
  std::ostringstream text;
  text << "runs=" << bootloader.runs_finished() << "\n"
       << "connected=" << (bootloader.connected() ? 1 : 0) << "\n"
       << "connect_to_sync_bytes=" << stats.connect_to_sync_bytes << "\n"
       << "crc_passed=" << stats.crc_passed << "\n"
       << "crc_failed=" << stats.crc_failed << "\n"
       << "blocks_written=" << stats.blocks_written << "\n"
       << "verify_mismatches=" << stats.verify_mismatches << "\n"
       << "bytes_heard=" << stats.bytes_heard << "\n";
  // Absent until a read has found a nonzero rate.
  if (line_rate_) text << "line_baud=" << *line_rate_ << "\n";
  if (options_.expect_baud != 0) {
    text << "expected_baud=" << options_.expect_baud << "\n"
         << "baud_mismatch=" << (rate_mismatch_ ? 1 : 0) << "\n";
  }
  write_file(options_.stats, text.str());
}

}  // namespace simulator
