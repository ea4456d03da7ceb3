/*
 * Reads the hook settings from the environment and writes the two result files through QSaveFile.
 * Both savers open, write and commit in that order, and the target file is replaced only by the
 * commit.
 */
#include "frontend/console_host/console_host_hooks.h"

#include <QPixmap>
#include <QSaveFile>
#include <QtGlobal>

namespace {

bool commit(QSaveFile& file, const char* what) {
  if (file.commit()) return true;
  qWarning("console host: cannot write the %s to %s: %s", what, qPrintable(file.fileName()),
           qPrintable(file.errorString()));
  return false;
}

bool open_for_writing(QSaveFile& file, const char* what) {
  if (file.open(QIODevice::WriteOnly)) return true;
  qWarning("console host: cannot create the %s %s: %s", what, qPrintable(file.fileName()),
           qPrintable(file.errorString()));
  return false;
}

}  // namespace

ConsoleHostHooks ConsoleHostHooks::from_environment() {
  ConsoleHostHooks hooks;
  hooks.screen_file = qEnvironmentVariable("QUILLON_CONSOLE_SCREEN_FILE");
  hooks.screenshot_file = qEnvironmentVariable("QUILLON_CONSOLE_SCREENSHOT");
  // Exactly "1" switches this on; "true" or an unset variable leaves it off.
  hooks.exit_when_done = qEnvironmentVariable("QUILLON_CONSOLE_EXIT_WHEN_DONE") == "1";
  return hooks;
}

bool save_text_atomically(const QString& path, const QString& text) {
  QSaveFile file(path);
  if (!open_for_writing(file, "screen file")) return false;
  // The result is not tested here because QSaveFile remembers a write error and makes commit()
  // fail.
  file.write(text.toUtf8());
  return commit(file, "screen text");
}

bool save_png_atomically(const QString& path, const QPixmap& picture) {
  QSaveFile file(path);
  if (!open_for_writing(file, "screenshot")) return false;
  if (!picture.save(&file, "PNG")) {
    // Drops the partly written picture, so a file already at the path stays as it was.
    file.cancelWriting();
    qWarning("console host: cannot encode the screenshot %s as PNG", qPrintable(path));
    return false;
  }
  return commit(file, "screenshot");
}
