// The master side of a pseudo-terminal, read and written through the event loop.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <memory>

class QSocketNotifier;

// Owns the master's file descriptor and closes it. Everything the program on the slave
// writes arrives as `received`, read as soon as it comes so that the program never blocks
// on a full terminal. When no process holds the slave any more, reading gives EIO (once
// the output is drained): then `output_ended` is emitted once and reading stops. Bytes
// given to `write` are queued while the terminal cannot take them.
class PtyMaster : public QObject {
  Q_OBJECT

 public:
  explicit PtyMaster(int fd, QObject* parent = nullptr);
  ~PtyMaster() override;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  // Sends bytes to the program on the slave, as typed on its keyboard. Dropped once the
  // master is closed or the output has ended (nobody reads them any more).
  void write(QByteArrayView bytes);

  // Closes the master. While a program still runs on the slave, this hangs the terminal
  // up: its session leader gets SIGHUP.
  void close();

  bool is_open() const { return fd_ >= 0; }
  bool has_ended() const { return ended_; }

 signals:
  void received(const QByteArray& bytes);
  void output_ended();

 private:
  void read_available();
  void write_pending();
  void end_output();

  int fd_;
  bool ended_ = false;
  QByteArray pending_;
  std::unique_ptr<QSocketNotifier> reader_;
  std::unique_ptr<QSocketNotifier> writer_;
};
