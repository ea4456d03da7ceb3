// Hooks of the console host for automated tests and screenshots, read from the
// environment when a ConsoleHost is made (see console_host.h for what each one does).
#pragma once

#include <QString>

class QPixmap;

struct ConsoleHostHooks {
  QString screen_file;          // QUILLON_CONSOLE_SCREEN_FILE
  QString screenshot_file;      // QUILLON_CONSOLE_SCREENSHOT
  bool exit_when_done = false;  // QUILLON_CONSOLE_EXIT_WHEN_DONE=1

  static ConsoleHostHooks from_environment();
};

// Write to a temporary file beside `path` and rename it, so that a reader sees either no
// file or all of it. On failure they say on stderr what failed and why, and return false.
bool save_text_atomically(const QString& path, const QString& text);
bool save_png_atomically(const QString& path, const QPixmap& picture);
