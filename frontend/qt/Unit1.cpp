#include "frontend/qt/Unit1.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/core/window_design.h"

namespace {

using quillon::ControlDesign;
using quillon::ControlKind;

QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

QString qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A box captioned with the application's title, one "OK" button.
void show_box(QWidget* owner, QMessageBox::Icon icon, const std::string& text) {
  QMessageBox box(icon, quillon::kApplicationTitle, qt(text), QMessageBox::Ok, owner);
  box.exec();
}

// Notes whether the key that is being pressed in a line edit deletes: deleting never
// completes.
class DeletingKeys final : public QObject {
 public:
  using QObject::QObject;
  bool deleting = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      deleting = key == Qt::Key_Backspace || key == Qt::Key_Delete;
    }
    return QObject::eventFilter(watched, event);
  }
};

// The proposed completion in the line edit: what was typed, then the rest, selected so
// that typing on replaces it.
void show_completion(QLineEdit& edit, const quillon::CompletingBox& typing) {
  const QString shown = qt(typing.shown());
  const auto typed = static_cast<int>(typing.value().size());
  edit.setText(shown);
  edit.setSelection(typed, static_cast<int>(shown.size()) - typed);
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

// An editable box with the design's items in their order and its text as a prompt: no
// item is selected, and what the user types is not added to the list.
void fill_combo_box(QComboBox& box, const ControlDesign& design) {
  box.setEditable(true);
  box.setInsertPolicy(QComboBox::NoInsert);
  for (const std::string_view item : design.items) box.addItem(qt(item));
  set_item_height(box, design.item_height);
  box.setCurrentIndex(-1);
  box.setEditText(qt(design.text));
}

// The widget of the design's kind, with its text; a combo box tells `before_list` just
// before its list opens.
std::unique_ptr<QWidget> make_widget(const ControlDesign& design, QWidget* parent,
                                     std::function<void()> before_list) {
  switch (design.kind) {
    case ControlKind::check_box:
      return std::make_unique<QCheckBox>(qt(design.text), parent);
    case ControlKind::combo_box: {
      auto box = std::make_unique<ListOpening>(parent, std::move(before_list));
      fill_combo_box(*box, design);
      return box;
    }
    case ControlKind::edit:
      return std::make_unique<QLineEdit>(qt(design.text), parent);
    case ControlKind::button: {
      // Return and keypad Enter click the button that has the keyboard, as on Windows
      // (Qt does so by itself only in a dialog).
      auto button = std::make_unique<QPushButton>(qt(design.text), parent);
      button->setAutoDefault(true);
      return button;
    }
    case ControlKind::label:
      return std::make_unique<QLabel>(qt(design.text), parent);
  }
  throw std::logic_error("No widget for the kind of " + std::string(design.name));
}

// A control of the window as the design has it: under its name, at its place, enabled
// and shown as designed.
std::unique_ptr<QWidget> make_control(const ControlDesign& design, QWidget* parent,
                                      std::function<void()> before_list) {
  std::unique_ptr<QWidget> control = make_widget(design, parent, std::move(before_list));
  control->setObjectName(qt(design.name));
  const quillon::ControlPlace& place = design.place;
  control->setGeometry(place.left, place.top, place.width, place.height);
  control->setEnabled(design.enabled);
  if (!design.visible) control->hide();
  return control;
}

// Hands the made control to the member of its type.
template <typename Control>
void adopt(std::unique_ptr<Control>& member, std::unique_ptr<QWidget> control) {
  auto* typed = qobject_cast<Control*>(control.get());
  if (typed == nullptr) {
    throw std::logic_error("The control " + control->objectName().toStdString() +
                           " is not of its member's type");
  }
  control.release();
  member.reset(typed);
}

}  // namespace

TForm1::TForm1(quillon::FrontendPlatform& platform, QWidget* parent)
    : QWidget(parent),
      platform_(platform),
      logic_(platform, *this),
      baud_typing_(quillon::completing_box_of("ComboBox1")),
      port_typing_(quillon::completing_box_of("ComboBox2")) {
  const quillon::FormDesign& form = quillon::form_design();
  setWindowTitle(qt(form.caption));
  QFont font(qt(form.font_name));
  font.setPixelSize(form.font_height);
  setFont(font);
  resize(form.client_width, form.client_height);
  create_controls();
  set_tab_order();
  connect_handlers();
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::create_controls() {
  for (const ControlDesign& design : quillon::control_designs()) {
    keep(make_control(design, this, [this, name = design.name] { list_opening(name); }));
  }
  OpenDialog1 = std::make_unique<QFileDialog>(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  // Shown by its description alone; the pattern in brackets is what the dialog lists.
  const quillon::FileFilter& filter = quillon::open_dialog_filter();
  OpenDialog1->setOption(QFileDialog::HideNameFilterDetails);
  OpenDialog1->setNameFilter(qt(filter.description) + " (" + qt(filter.pattern) + ")");
  connect(OpenDialog1.get(), &QDialog::finished, this, [this] { close_completions(*OpenDialog1); });
}

// The member that holds the control of that name.
void TForm1::keep(std::unique_ptr<QWidget> control) {
  const QString name = control->objectName();
  if (name == "CheckBox1") return adopt(CheckBox1, std::move(control));
  if (name == "ComboBox1") return adopt(ComboBox1, std::move(control));
  if (name == "ComboBox2") return adopt(ComboBox2, std::move(control));
  if (name == "Edit1") return adopt(Edit1, std::move(control));
  if (name == "Button1") return adopt(Button1, std::move(control));
  if (name == "Button2") return adopt(Button2, std::move(control));
  if (name == "Label1") return adopt(Label1, std::move(control));
  if (name == "Label2") return adopt(Label2, std::move(control));
  if (name == "Button3") return adopt(Button3, std::move(control));
  throw std::logic_error("The window has no member for the control " + name.toStdString());
}

void TForm1::set_tab_order() {
  QWidget* previous = nullptr;
  for (const ControlDesign* design : quillon::controls_in_tab_order()) {
    if (design->tab_order == quillon::kNoTabStop) break;
    QWidget* control = findChild<QWidget*>(qt(design->name), Qt::FindDirectChildrenOnly);
    if (previous != nullptr) setTabOrder(previous, control);
    // The window's first stop has the keyboard when it opens.
    if (previous == nullptr) control->setFocus();
    previous = control;
  }
}

// After the controls have their first texts: those are no changes.
void TForm1::connect_handlers() {
  connect(Button1.get(), &QPushButton::clicked, this, &TForm1::browseClick);
  connect(Button2.get(), &QPushButton::clicked, this, &TForm1::flashClick);
  connect(Button3.get(), &QPushButton::clicked, this, &TForm1::helpclick);
  follow_typing(*ComboBox1, baud_typing_, &TForm1::bandChange);
  follow_typing(*ComboBox2, port_typing_, &TForm1::comChange);
}

// The box's own completion (CompletingBox) in place of Qt's: the same keys give the same
// text and setting as in the Win32 window. The box's value changes by typing, by picking
// from the list (or with the arrow keys), and by taking a proposed completion with Return
// or by leaving the box; texts the window sets itself are no change.
void TForm1::follow_typing(QComboBox& box, quillon::CompletingBox& typing,
                           void (TForm1::*handler)()) {
  box.setCompleter(nullptr);
  QLineEdit* edit = box.lineEdit();
  auto* keys = new DeletingKeys(edit);
  edit->installEventFilter(keys);
  connect(edit, &QLineEdit::textEdited, this,
          [this, edit, keys, &typing, handler](const QString& text) {
            const bool at_end = edit->cursorPosition() == text.size();
            typing.typed(text.toStdString(), at_end && !keys->deleting);
            keys->deleting = false;
            if (typing.proposing()) show_completion(*edit, typing);
            (this->*handler)();
          });
  connect(edit, &QLineEdit::editingFinished, this, [this, edit, &typing, handler] {
    if (!typing.take()) return;
    edit->setText(qt(typing.value()));
    (this->*handler)();
  });
  const auto pick = [this, &typing, handler](int index) {
    if (typing.picked(index)) (this->*handler)();
  };
  connect(&box, &QComboBox::currentIndexChanged, this, pick);
  connect(&box, &QComboBox::activated, this, pick);
}

void TForm1::list_opening(std::string_view box_name) {
  if (box_name == "ComboBox2") show_port_devices();
}

// Read when the list opens: an adapter may have come or gone since the last time.
void TForm1::show_port_devices() {
  // Item n is COM n + 1; its tooltip is the device the flasher will open.
  const std::vector<std::string> lines = platform_.port_lines();
  for (std::size_t item = 0; item < lines.size(); ++item) {
    ComboBox2->setItemData(static_cast<int>(item), qt(lines[item]), Qt::ToolTipRole);
  }
}

void TForm1::browseClick() {
  quillon::run_handler(*this, [this] { logic_.browseClick(); });
}

void TForm1::flashClick() {
  quillon::run_handler(*this, [this] { logic_.flashClick(); });
}

void TForm1::bandChange() {
  quillon::run_handler(*this, [this] { logic_.bandChange(baud_typing_.value()); });
}

void TForm1::comChange() {
  quillon::run_handler(*this, [this] { logic_.comChange(port_typing_.item()); });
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
