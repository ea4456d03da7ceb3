// Answers the modal boxes and dialogs that a handler opens, from a timer, the way a user
// would: a message box is read and closed, a file dialog is given a file or cancelled.
// Whatever happens, every box is closed, so a failing test cannot hang on one.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <deque>
#include <optional>

namespace quillon::testing {

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon;
  int buttons;
  int lines;  // the lines the box shows its text in, long ones broken
};

// The lines a message box shows its text in, at the width it gives the text.
inline int shown_lines(const QMessageBox& box) {
  const auto* label = box.findChild<const QLabel*>(QStringLiteral("qt_msgbox_label"));
  if (label == nullptr) return 0;
  const QFontMetrics metrics(label->font());
  const QRect room(0, 0, label->contentsRect().width(), 1 << 20);
  return metrics.boundingRect(room, Qt::TextWordWrap, label->text()).height() /
         metrics.lineSpacing();
}

class ModalWatcher {
 public:
  ModalWatcher() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start();
  }

  // The answers for the next file dialogs: a file to confirm, or nullopt to cancel.
  std::deque<std::optional<QString>> dialog_answers;
  std::vector<SeenBox> boxes;

 private:
  void look() {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxes.push_back(SeenBox{box->windowTitle(), box->text(), box->icon(),
                              static_cast<int>(box->buttons().size()), shown_lines(*box)});
      box->accept();
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      const std::optional<QString> answer =
          dialog_answers.empty() ? std::nullopt : dialog_answers.front();
      if (!dialog_answers.empty()) dialog_answers.pop_front();
      if (answer) {
        // Typed into the dialog's name field, as a user would.
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
          name->setText(*answer);
        }
        QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
      } else {
        dialog->reject();
      }
    } else if (modal != nullptr) {
      modal->close();
    }
  }

  QTimer timer_;
};

}  // namespace quillon::testing
