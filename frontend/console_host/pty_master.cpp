#include "frontend/console_host/pty_master.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QtGlobal>
#include <cerrno>
#include <cstring>

namespace {

// Reads per wake-up of the event loop: enough to keep up with any console program,
// few enough that painting and keys are not starved by a flood of output.
constexpr int kReadsPerWake = 16;
constexpr std::size_t kReadSize = 4096;

void make_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    qWarning("console host: cannot make the terminal's master (fd %d) non-blocking: %s", fd,
             std::strerror(errno));
  }
  // The master is ours alone: programs started later must not keep the terminal alive.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

PtyMaster::PtyMaster(int fd, QObject* parent) : QObject(parent), fd_(fd) {
  if (fd_ < 0) return;
  make_non_blocking(fd_);
  reader_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  writer_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
  writer_->setEnabled(false);
  connect(reader_.get(), &QSocketNotifier::activated, this, &PtyMaster::read_available);
  connect(writer_.get(), &QSocketNotifier::activated, this, &PtyMaster::write_pending);
}

PtyMaster::~PtyMaster() {
  close();
}

void PtyMaster::close() {
  if (fd_ < 0) return;
  // The notifiers must let go of the descriptor before it is closed; they are only
  // destroyed with this object, since close() may run inside one of their signals.
  reader_->setEnabled(false);
  writer_->setEnabled(false);
  pending_.clear();
  ::close(fd_);
  fd_ = -1;
}

void PtyMaster::write(QByteArrayView bytes) {
  if (fd_ < 0 || ended_) return;
  pending_.append(bytes);
  write_pending();
}

void PtyMaster::write_pending() {
  while (!pending_.isEmpty()) {
    const ssize_t written = ::write(fd_, pending_.constData(), pending_.size());
    if (written > 0) {
      pending_.remove(0, written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the terminal's input is full: go on when it has room
    } else {
      pending_.clear();  // hung up: nobody will read these keys
    }
  }
  writer_->setEnabled(!pending_.isEmpty());
}

void PtyMaster::read_available() {
  char buffer[kReadSize];
  for (int reads = 0; reads < kReadsPerWake && fd_ >= 0;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got > 0) {
      ++reads;
      emit received(QByteArray(buffer, got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      // EIO (or end of file) once no process holds the slave and its output is drained.
      if (got < 0 && errno != EIO) {
        qWarning("console host: reading the terminal's master failed: %s", std::strerror(errno));
      }
      end_output();
      return;
    }
  }
}

void PtyMaster::end_output() {
  // A master whose slave is closed stays readable for ever: stop listening.
  reader_->setEnabled(false);
  writer_->setEnabled(false);
  pending_.clear();
  ended_ = true;
  emit output_ended();
}
