#include "frontend/qt/Unit1.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QCoreApplication>
#include <QMessageBox>
#include <functional>

namespace {

QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

// A box captioned with the application's title, one "OK" button.
void show_box(QWidget* owner, QMessageBox::Icon icon, const std::string& text) {
  QMessageBox box(icon, quillon::kApplicationTitle, qt(text), QMessageBox::Ok, owner);
  box.exec();
}

// The item of a combo box whose text the box shows, -1 for none.
int shown_item(const QComboBox& box) {
  return box.findText(box.currentText(), Qt::MatchFixedString);
}

// Closes the lists of completions that the dialog's boxes show. Each is a window of its
// own that the dialog's end does not close; left open, it would hold the pointer and
// take the user's next click.
void close_completions(const QWidget& dialog) {
  for (QCompleter* completer : dialog.findChildren<QCompleter*>()) {
    if (completer->completionMode() != QCompleter::InlineCompletion) completer->popup()->hide();
  }
}

// The rows of a box's drop-down list, this high (the window's font alone makes 11).
void set_item_height(QComboBox& box, int height) {
  for (int i = 0; i < box.count(); ++i) box.setItemData(i, QSize(0, height), Qt::SizeHintRole);
}

// A control of the window at its place, under its name.
template <typename Control>
std::unique_ptr<Control> placed(std::unique_ptr<Control> control, const char* name, int left,
                                int top, int width, int height) {
  control->setObjectName(QString::fromLatin1(name));
  control->setGeometry(left, top, width, height);
  return control;
}

// A combo box that is told just before its list opens.
class ListOpening final : public QComboBox {
 public:
  ListOpening(QWidget* parent, std::function<void()> before_list)
      : QComboBox(parent), before_list_(std::move(before_list)) {}
  void showPopup() override {
    before_list_();
    QComboBox::showPopup();
  }

 private:
  std::function<void()> before_list_;
};

}  // namespace

TForm1::TForm1(quillon::FrontendPlatform& platform, QWidget* parent)
    : QWidget(parent), platform_(platform), logic_(platform, *this) {
  setWindowTitle(quillon::kWindowCaption);
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  setFont(font);
  resize(433, 204);
  create_controls();
  set_tab_order();
  connect_handlers();
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::create_controls() {
  Button3 = placed(std::make_unique<QPushButton>(QStringLiteral("About"), this), "Button3", 390, 1,
                   42, 21);
  Label2 =
      placed(std::make_unique<QLabel>(QStringLiteral("Label2"), this), "Label2", 320, 16, 31, 13);
  Label2->hide();
  ComboBox1 = placed(std::make_unique<QComboBox>(this), "ComboBox1", 8, 31, 97, 21);
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  ComboBox1->addItems({"9600", "14400", "19200", "38400", "57600", "115200"});
  set_item_height(*ComboBox1, 13);
  ComboBox1->setCurrentIndex(-1);
  ComboBox1->setEditText(QStringLiteral("Baud rate"));
  ComboBox2 = placed(std::make_unique<ListOpening>(this, [this] { show_port_devices(); }),
                     "ComboBox2", 111, 31, 89, 21);
  ComboBox2->setEditable(true);
  ComboBox2->setInsertPolicy(QComboBox::NoInsert);
  ComboBox2->addItems({"COM1", "COM2", "COM3", "COM4"});
  set_item_height(*ComboBox2, 13);
  ComboBox2->setCurrentIndex(-1);
  ComboBox2->setEditText(QStringLiteral("COM port"));
  CheckBox1 = placed(std::make_unique<QCheckBox>(QStringLiteral("Verify Programing"), this),
                     "CheckBox1", 208, 33, 105, 17);
  Label1 =
      placed(std::make_unique<QLabel>(QStringLiteral("Hex file:"), this), "Label1", 8, 64, 40, 13);
  Edit1 = placed(std::make_unique<QLineEdit>(this), "Edit1", 8, 80, 417, 21);
  Edit1->setEnabled(false);
  Button1 = placed(std::make_unique<QPushButton>(QStringLiteral("Browse"), this), "Button1", 350,
                   107, 75, 25);
  Button2 = placed(std::make_unique<QPushButton>(QStringLiteral("Flash"), this), "Button2", 8, 152,
                   417, 42);
  OpenDialog1 = std::make_unique<QFileDialog>(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  // Shown as ".hex file"; the pattern in brackets is what the dialog lists.
  OpenDialog1->setOption(QFileDialog::HideNameFilterDetails);
  OpenDialog1->setNameFilter(QStringLiteral(".hex file (*.hex)"));
  connect(OpenDialog1.get(), &QDialog::finished, this, [this] { close_completions(*OpenDialog1); });
}

void TForm1::set_tab_order() {
  setTabOrder(CheckBox1.get(), ComboBox1.get());
  setTabOrder(ComboBox1.get(), ComboBox2.get());
  setTabOrder(ComboBox2.get(), Edit1.get());
  setTabOrder(Edit1.get(), Button1.get());
  setTabOrder(Button1.get(), Button2.get());
  setTabOrder(Button2.get(), Button3.get());
  // The window's first stop has the keyboard when it opens (else the chain's first
  // control would: About, the first made).
  CheckBox1->setFocus();
}

// After the controls have their first texts: those are no changes.
void TForm1::connect_handlers() {
  connect(Button1.get(), &QPushButton::clicked, this, &TForm1::browseClick);
  connect(Button2.get(), &QPushButton::clicked, this, &TForm1::flashClick);
  connect(Button3.get(), &QPushButton::clicked, this, &TForm1::helpclick);
  follow_changes(*ComboBox1, baud_proposal_, &TForm1::bandChange);
  follow_changes(*ComboBox2, port_proposal_, &TForm1::comChange);
}

// Typing into a box completes from its items: the rest of the first item that starts
// with the typed text is shown, selected. That rest is only proposed, so showing it is no
// change of the box's text; the text changes when the user takes it with Return, by
// picking it from the list or by leaving the box. (The proposal is noted before the box
// shows it: the box's own handler connects later, when it takes the keyboard.)
void TForm1::follow_changes(QComboBox& box, QString& proposal, void (TForm1::*handler)()) {
  connect(box.completer(), qOverload<const QString&>(&QCompleter::highlighted), this,
          [&box, &proposal](const QString& completion) {
            if (completion.compare(box.currentText(), Qt::CaseInsensitive) != 0)
              proposal = completion;
          });
  connect(box.lineEdit(), &QLineEdit::textEdited, this, [&proposal] { proposal.clear(); });
  connect(&box, &QComboBox::editTextChanged, this, [this, &proposal, handler](const QString& text) {
    if (!proposal.isEmpty() && text.compare(proposal, Qt::CaseInsensitive) == 0) return;
    proposal.clear();
    (this->*handler)();
  });
  const auto take = [this, &proposal, handler] {
    if (proposal.isEmpty()) return;
    proposal.clear();
    (this->*handler)();
  };
  connect(box.lineEdit(), &QLineEdit::editingFinished, this, take);
  connect(&box, &QComboBox::activated, this, take);
}

// Read when the list opens: an adapter may have come or gone since the last time.
void TForm1::show_port_devices() {
  for (int item = 0; item < ComboBox2->count(); ++item) {
    ComboBox2->setItemData(item, qt(quillon::port_tooltip(platform_, item + 1)), Qt::ToolTipRole);
  }
}

void TForm1::browseClick() {
  quillon::run_handler(*this, [this] { logic_.browseClick(); });
}

void TForm1::flashClick() {
  quillon::run_handler(*this, [this] { logic_.flashClick(); });
}

void TForm1::bandChange() {
  quillon::run_handler(*this,
                       [this] { logic_.bandChange(ComboBox1->currentText().toStdString()); });
}

void TForm1::comChange() {
  quillon::run_handler(*this, [this] { logic_.comChange(shown_item(*ComboBox2)); });
}

void TForm1::FormCreate() {
  quillon::run_handler(*this, [this] { logic_.FormCreate(); });
}

void TForm1::helpclick() {
  quillon::run_handler(*this, [this] { logic_.helpclick(); });
}

std::string TForm1::chosen_file_text() {
  return Edit1->text().toStdString();
}

void TForm1::set_chosen_file_text(const std::string& text) {
  Edit1->setText(qt(text));
}

bool TForm1::verify_ticked() {
  return CheckBox1->isChecked();
}

void TForm1::set_last_setting_caption(const std::string& caption) {
  Label2->setText(qt(caption));
}

void TForm1::set_flash_button_enabled(bool enabled) {
  Button2->setEnabled(enabled);
}

void TForm1::set_flash_button_caption(const std::string& caption) {
  Button2->setText(qt(caption));
}

std::optional<std::string> TForm1::run_open_dialog() {
  if (OpenDialog1->exec() != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return OpenDialog1->selectedFiles().first().toStdString();
}

void TForm1::message_box(const std::string& text) {
  show_box(this, QMessageBox::NoIcon, text);
}

void TForm1::error_box(const std::string& text) {
  show_box(this, QMessageBox::Critical, text);
}

void TForm1::process_pending_events() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}
