// The console host: a window that shows a pseudo-terminal as a console of 80 by 25
// cells, for a console program (the flasher) that runs on the terminal's slave.
//
// The screen is kept by libvterm; the window draws it. Everything the program writes
// is read from the master as it comes. Keys typed in the window go to the program as a
// terminal's keyboard sends them (Ctrl+C as 0x03, which the terminal turns into SIGINT
// for the program). Once the program has ended (no process holds the slave and its
// output is drained), the console is finished: the window keeps the last screen until
// the user closes it. Closing the window before that closes the master, which hangs the
// terminal up: the program gets SIGHUP.
//
// Hooks for automated tests and screenshots, read from the environment when the
// ConsoleHost is made; they act once, when the program's output has ended:
//   QUILLON_CONSOLE_SCREENSHOT=path.png   save a grab of the window as PNG.
//   QUILLON_CONSOLE_SCREEN_FILE=path      write the screen's text: 25 lines, each with its
//                                         trailing blanks removed and a '\n' after it,
//                                         in UTF-8. Written after the screenshot.
//   QUILLON_CONSOLE_EXIT_WHEN_DONE=1      then close the window (in the console host
//                                         program, console_host_main, that ends the
//                                         program with exit code 0).
// Both files are written under a temporary name and renamed, so a reader never sees
// half a file; once the screen file is there, the screenshot is too.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>
#include <memory>

#include "frontend/console_host/console_host_hooks.h"

struct VTerm;
struct VTermScreen;
class PtyMaster;

class ConsoleHost : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;

  // Takes ownership of `master_fd`, the master of the pseudo-terminal, and closes it.
  ConsoleHost(int master_fd, const QString& title, QWidget* parent = nullptr);
  ~ConsoleHost() override;
  ConsoleHost(const ConsoleHost&) = delete;
  ConsoleHost& operator=(const ConsoleHost&) = delete;

  // The screen as text: 25 lines, trailing blanks removed, each ending with '\n'.
  QString screen_text() const;
  // True once the program on the terminal has ended and its output is all shown.
  bool finished() const { return finished_; }
  // Where the cell at `row`, `column` (from 0) is drawn in the window.
  QRect cell_rect(int row, int column) const;

 signals:
  // The program's output has ended; the hooks have run.
  void output_ended();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Tab belongs to the program, not to the focus chain.
  bool focusNextPrevChild(bool) override { return false; }

 private:
  friend struct ConsoleHostVTermCallbacks;

  struct VTermDeleter {
    void operator()(VTerm* vterm) const;
  };

  void set_up_font();
  void set_up_vterm();
  void feed(const QByteArray& bytes);
  void finish();
  void run_hooks();
  void mark_cells(int start_row, int end_row, int start_column, int end_column);
  void move_cursor(int row, int column, bool visible);
  void mark_cursor_moves();
  QString row_text(int row) const;
  void paint_row(QPainter& painter, int row);
  int paint_cell(QPainter& painter, int row, int column);
  void paint_cursor(QPainter& painter);

  std::unique_ptr<VTerm, VTermDeleter> vterm_;
  VTermScreen* screen_ = nullptr;  // owned by vterm_
  std::unique_ptr<PtyMaster> pty_;
  ConsoleHostHooks hooks_;
  QFont font_;
  QFont bold_font_;
  int cell_width_ = 0;
  int cell_height_ = 0;
  int ascent_ = 0;
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  int painted_cursor_row_ = 0;
  int painted_cursor_column_ = 0;
  bool cursor_visible_ = true;
  bool finished_ = false;
};
