// The Qt window with the Linux operations, offscreen: its controls, its handlers, and
// whole flash runs of a stand-in flasher that records what it was given.
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

#include "fifo_rescue.h"
#include "frontend/core/window_design.h"
#include "frontend/platform/linux_frontend_platform.h"
#include "frontend/qt/Unit1.h"
#include "frontend/qt/embedded_files.h"
#include "modal_watcher.h"
#include "running_copy.h"

namespace {

using quillon::testing::ModalWatcher;

// The stand-in flasher: records its words and the files beside it, takes a moment.
constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "{ for word in \"$@\"; do echo \"word $word\"; done; ls -1; } > \"$STAND_IN_RECORD\".tmp\n"
    "mv \"$STAND_IN_RECORD\".tmp \"$STAND_IN_RECORD\"\n"
    "sleep 0.3\n";

// A file that cannot be opened reads as empty text. A run that never recorded anything therefore
// gives no words and no file names, and the tests that care whether the flasher ran check that the
// record exists.
QString read_text(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// What the first box said (the message of a check that no box came).
QString first_box_text(const ModalWatcher& watcher) {
  // front() on an empty vector is undefined, and QVERIFY2 may build its message even when the
  // check holds, so the empty case needs its own answer.
  return watcher.boxes.empty() ? QString() : watcher.boxes.front().text;
}

// The design keeps its texts as string views, which need not end in a zero byte, so the length
// goes along with the pointer.
QString qt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The design's kind of a real widget.
std::optional<quillon::ControlKind> kind_of(const QWidget& control) {
  using quillon::ControlKind;
  // None of these five widget classes derives from another, so the order of the casts does not
  // matter. A widget of another class gives nullopt, which compares unequal to every design kind
  // and so fails the check in controls().
  if (qobject_cast<const QCheckBox*>(&control)) return ControlKind::check_box;
  if (qobject_cast<const QComboBox*>(&control)) return ControlKind::combo_box;
  if (qobject_cast<const QLineEdit*>(&control)) return ControlKind::edit;
  if (qobject_cast<const QPushButton*>(&control)) return ControlKind::button;
  if (qobject_cast<const QLabel*>(&control)) return ControlKind::label;
  return std::nullopt;
}

// What a control shows: its caption, or a box's text.
QString shown_text(const QWidget& control) {
  if (auto* box = qobject_cast<const QComboBox*>(&control)) return box->currentText();
  // QAbstractButton is the base of both the push button and the check box, so one cast covers the
  // captions of both.
  if (auto* button = qobject_cast<const QAbstractButton*>(&control)) return button->text();
  if (auto* label = qobject_cast<const QLabel*>(&control)) return label->text();
  if (auto* edit = qobject_cast<const QLineEdit*>(&control)) return edit->text();
  return {};
}

QStringList items_of(const QComboBox& box) {
  QStringList items;
  for (int i = 0; i < box.count(); ++i) items << box.itemText(i);
  return items;
}

class WindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir tmp_;
  QString folder_;  // the private temporary folder
  QString record_;
  QString hex_;
  // The resource lookup reads this and the flag below at the moment it is called, not when the
  // window is made. A test can therefore drop the settings file from a window that already exists.
  std::string flasher_ = kStandIn;
  bool settings_embedded_ = true;
  // Declared before the form, which is built on it: members are destroyed in reverse order, so the
  // form goes first.
  std::unique_ptr<quillon::LinuxFrontendPlatform> platform_;
  std::unique_ptr<TForm1> form_;

  void make_window() {
    // The old form must go before its platform does, and the assignment on the next line destroys
    // the old platform.
    form_.reset();
    platform_ = std::make_unique<quillon::LinuxFrontendPlatform>(
        [this](const std::string& type, const std::string& name) -> std::optional<std::string> {
          // Type and name must both match. Anything else, and the settings file while it is
          // switched off, is reported as not embedded.
          if (type == "EXEFILE" && name == "TESTFILE") return flasher_;
          if (type == "PIFFILE" && name == "TESTFILE2" && settings_embedded_) return "settings";
          return std::nullopt;
        },
        FAKE_CONSOLE_HOST);
    form_ = std::make_unique<TForm1>(*platform_);
    form_->show();
  }
  // The answer is queued before the click, because the click does not return until the dialog is
  // closed, and a dialog that finds no answer waiting is cancelled.
  void choose_file(ModalWatcher& watcher, const QString& path) {
    watcher.dialog_answers.push_back(path);
    QTest::mouseClick(form_->Button1.get(), Qt::LeftButton);
  }
  // Sorted by name, so it can be compared with a fixed list. A folder that does not exist gives an
  // empty list as well, the same as one with no files.
  QStringList temp_files() const { return QDir(folder_).entryList(QDir::Files, QDir::Name); }
  QStringList flasher_words() const {
    QStringList words;
    for (const QString& line : read_text(record_).split('\n')) {
      if (line.startsWith("word ")) words << line.mid(5);
    }
    return words;
  }
  // The window's controls that the keyboard stops at, by name, in the order the focus
  // chain takes them from the first stop of the design on.
  QStringList tab_order() const {
    QStringList order;
    QWidget* in_chain =
        form_->findChild<QWidget*>(qt(quillon::controls_in_tab_order().front()->name));
    // The focus chain is a ring with no end to stop at, so the walk is cut off after 100 steps;
    // the names met again on later rounds are dropped below.
    for (int i = 0; in_chain != nullptr && i < 100; ++i, in_chain = in_chain->nextInFocusChain()) {
      const QString name = in_chain->objectName();
      // The chain also passes through inner widgets, such as the line edit of an editable combo
      // box. Their parent is not the form, so they do not count as stops of their own.
      if (name.isEmpty() || order.contains(name) || in_chain->parent() != form_.get()) continue;
      if (in_chain->focusPolicy() & Qt::TabFocus) order << name;
    }
    return order;
  }
  // The box with the keyboard, its whole text selected to be typed over, in the active
  // window, as a user types into it.
  QLineEdit* typing_into(QComboBox& box) {
    form_->activateWindow();
    // Null tells the caller that the window did not become active in time. QVERIFY cannot be used
    // here, since it leaves the function with a plain return, so each caller checks the pointer
    // itself.
    if (!QTest::qWaitForWindowActive(form_.get())) return nullptr;
    box.setFocus();
    box.lineEdit()->selectAll();
    return box.lineEdit();
  }

 private slots:
  void initTestCase() {
    QVERIFY(tmp_.isValid());
    // The program's Tahoma (fonts-wine), which it loads at start as well.
    QVERIFY(QFontDatabase::addApplicationFont("/usr/share/wine/fonts/tahoma.ttf") >= 0);
    // Set before init() makes the first window, so that the private folder lands inside the test's
    // own directory and is removed with it.
    qputenv("TMPDIR", tmp_.path().toLocal8Bit());
    folder_ = tmp_.path() + "/quillon-" + QString::number(::getuid()) + "/";
    record_ = tmp_.path() + "/record.txt";
    qputenv("STAND_IN_RECORD", record_.toLocal8Bit());
    hex_ = tmp_.path() + "/image.hex";
    QFile hex(hex_);
    QVERIFY(hex.open(QIODevice::WriteOnly));
    // Two Intel HEX records: the byte 42 at address 0, and the end of the file. The checksum makes
    // the sum of a record's bytes zero modulo 256: 01 + 00 + 00 + 00 + 42 is 43, and 100 - 43 is
    // BD (all hexadecimal).
    hex.write(":0100000042BD\n:00000001FF\n");
  }
  void init() {
    flasher_ = kStandIn;
    settings_embedded_ = true;
    QFile::remove(record_);
    make_window();
  }
  // QtTest calls this after a failed test too, so no window stays open into the next one. The
  // platform stays until make_window() replaces it.
  void cleanup() { form_.reset(); }

  // Every control of the design, as the window shows it at start.
  void controls_data() {
    QTest::addColumn<QString>("name");
    for (const quillon::ControlDesign& design : quillon::control_designs()) {
      // The design's name is a string view and newRow() wants a zero-terminated string. The
      // temporary lives to the end of the statement, and QtTest keeps its own copy of the row's
      // name.
      QTest::newRow(std::string(design.name).c_str()) << qt(design.name);
    }
  }
  void controls() {
    QFETCH(QString, name);
    const quillon::ControlDesign& design = quillon::control_design(name.toStdString());
    // Direct children only, so a widget of the same name deeper down, in the file dialog for
    // instance, cannot be taken for the control.
    QWidget* control = form_->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    QVERIFY(control != nullptr);
    QVERIFY(kind_of(*control) == design.kind);
    const quillon::ControlPlace& place = design.place;
    QCOMPARE(control->geometry(), QRect(place.left, place.top, place.width, place.height));
    QCOMPARE(shown_text(*control), qt(design.text));
    QCOMPARE(control->isEnabled(), design.enabled);
    // A child is visible only while its window is, so this relies on make_window() having shown
    // the form.
    QCOMPARE(control->isVisible(), design.visible);
    const quillon::FormDesign& form = quillon::form_design();
    QCOMPARE(control->font().family(), qt(form.font_name));
    QCOMPARE(control->font().pixelSize(), form.font_height);
    // indexOf() gives -1 for a control the keyboard does not stop at, which is also how the design
    // marks a control without a place in the tab order.
    QCOMPARE(tab_order().indexOf(name), design.tab_order);
    if (auto* box = qobject_cast<QComboBox*>(control)) {
      QVERIFY(box->isEditable());
      // No item is picked at the start although the list is filled, so both settings begin empty.
      QCOMPARE(box->currentIndex(), -1);
      QStringList items;
      for (const std::string_view item : design.items) items << qt(item);
      QCOMPARE(items_of(*box), items);
    }
  }

  void the_window() {
    const quillon::FormDesign& form = quillon::form_design();
    QCOMPARE(form_->windowTitle(), qt(form.caption));
    QCOMPARE(form_->size(), QSize(form.client_width, form.client_height));
    // Nothing but the design's controls in the window.
    QStringList named;
    for (const QWidget* control : form_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      // A dialog can be a direct child of the form and still be a window of its own; such children
      // are not controls and are left out.
      if (!control->isWindow()) named << control->objectName();
    }
    QStringList designed;
    for (const quillon::ControlDesign& design : quillon::control_designs()) {
      designed << qt(design.name);
    }
    // Qt's order of children need not be the design's order. Sorting both lists makes the check
    // one of names alone, while an extra, missing or doubled control still shows.
    named.sort();
    designed.sort();
    QCOMPARE(named, designed);
    // The dialog's filter reads its description and lists files by its pattern.
    const quillon::FileFilter& filter = quillon::open_dialog_filter();
    QCOMPARE(form_->OpenDialog1->nameFilters(),
             QStringList(qt(filter.description) + " (" + qt(filter.pattern) + ")"));
    // The name filter holds description and pattern together, as "description (pattern)", but the
    // drop-down list is to show the description alone. Both are checked, since the second does not
    // follow from the first.
    auto* file_types = form_->OpenDialog1->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    QVERIFY(file_types != nullptr);
    QCOMPARE(file_types->count(), 1);
    QCOMPARE(file_types->currentText(), qt(filter.description));
    QVERIFY(!form_->CheckBox1->isChecked());
    // Nothing chosen: the settings are empty; the paths are in the temporary folder.
    QCOMPARE(form_->logic().BaudText(), std::string());
    QCOMPARE(form_->logic().ComDigit(), std::string());
    QCOMPARE(QString::fromStdString(form_->logic().FlasherExePath()), folder_ + "flasher.EXE");
    QCOMPARE(QString::fromStdString(form_->logic().FlasherPifPath()), folder_ + "flasher.pif");
    // Resizing moves no control.
    const QRect flash = form_->Button2->geometry();
    // The window is made larger than the design's size, and Button2 stands for the other controls:
    // its place must be the same as before.
    form_->resize(900, 600);
    QCOMPARE(form_->Button2->geometry(), flash);
  }

  void combo_box_rows() {
    // Each row of the drop-down lists as high as designed, in the window's own font.
    for (QComboBox* box : {form_->ComboBox1.get(), form_->ComboBox2.get()}) {
      const int item_height = quillon::control_design(box->objectName().toStdString()).item_height;
      // The rows are measured with the list open, because the view has its final size and layout
      // only once it is shown.
      box->showPopup();
      for (int row = 0; row < box->count(); ++row) {
        const QRect place = box->view()->visualRect(box->model()->index(row, 0));
        QCOMPARE(place.height(), item_height);
        // A row may be up to four pixels narrower than the box, which leaves room for the frame of
        // the list.
        QVERIFY(place.width() >= box->width() - 4);
      }
      box->hidePopup();
    }
  }

  void change_handlers() {
    // The indexes count from 0 and the ports from 1, so index 2 is COM3 and the setting becomes
    // "3".
    form_->ComboBox2->setCurrentIndex(2);  // picked from the list
    QCOMPARE(form_->logic().ComDigit(), std::string("3"));
    // Label2 is a hidden mirror of the setting changed last. Both boxes write to it: the port's
    // digit here, the baud text further down.
    QCOMPARE(form_->Label2->text(), QStringLiteral("3"));
    QVERIFY(!form_->Label2->isVisible());
    form_->ComboBox2->setCurrentIndex(1);
    QLineEdit* port_text = form_->ComboBox2->lineEdit();
    port_text->selectAll();
    // The keys arrive one by one, so the handler also sees "C", "CO" and "COM" on the way. None of
    // them is an item, and the digit must survive every step, not just the last.
    QTest::keyClicks(port_text, "COM7");  // no such item: the digit stays
    QCOMPARE(form_->ComboBox2->currentText(), QStringLiteral("COM7"));
    QCOMPARE(form_->logic().ComDigit(), std::string("2"));
    port_text->selectAll();
    QTest::keyClicks(port_text, "com4");  // an item's text, typed
    // The match takes no notice of letter case: "com4" counts as the item COM4.
    QCOMPARE(form_->logic().ComDigit(), std::string("4"));

    QLineEdit* baud_text = form_->ComboBox1->lineEdit();
    baud_text->selectAll();
    // The baud box differs from the port box here: whatever text it holds becomes the setting,
    // number or not, and clearing it empties the setting.
    QTest::keyClicks(baud_text, "abc");
    QCOMPARE(form_->logic().BaudText(), std::string("abc"));
    QCOMPARE(form_->Label2->text(), QStringLiteral("abc"));
    baud_text->selectAll();
    QTest::keyClick(baud_text, Qt::Key_Delete);
    QCOMPARE(form_->logic().BaudText(), std::string());
    form_->ComboBox1->setCurrentIndex(5);
    QCOMPARE(form_->logic().BaudText(), std::string("115200"));
  }

  void focus_at_start() {
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    // The check box has the keyboard at the start, so a Space pressed at once ticks it and presses
    // no button; a button would have opened a box.
    QCOMPARE(QApplication::focusWidget(), form_->CheckBox1.get());
    ModalWatcher watcher;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QVERIFY(form_->CheckBox1->isChecked());
    QVERIFY2(watcher.boxes.empty(), qPrintable(first_box_text(watcher)));
  }

  // Return and keypad Enter on a focused button click it, as on Windows; on another
  // control they do nothing.
  void return_on_a_focused_button_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("box");  // empty: none
    const QString about = QString::fromUtf8(quillon::kAboutText);
    QTest::newRow("Return on Flash") << "Button2" << int(Qt::Key_Return) << "File not selected";
    QTest::newRow("Enter on Flash") << "Button2" << int(Qt::Key_Enter) << "File not selected";
    QTest::newRow("Return on About") << "Button3" << int(Qt::Key_Return) << about;
    QTest::newRow("Enter on About") << "Button3" << int(Qt::Key_Enter) << about;
    QTest::newRow("Return on the check box") << "CheckBox1" << int(Qt::Key_Return) << "";
  }
  void return_on_a_focused_button() {
    QFETCH(QString, control);
    QFETCH(int, key);
    QFETCH(QString, box);
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    auto* focused = form_->findChild<QWidget*>(control, Qt::FindDirectChildrenOnly);
    QVERIFY(focused != nullptr);
    focused->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), focused);
    ModalWatcher watcher;
    // A real keypad Enter arrives with the keypad modifier set, so the test sends it that way; a
    // handler that compares modifiers would otherwise be tested with a key no keyboard sends.
    const Qt::KeyboardModifiers keypad = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), keypad);
    // The box is already closed and recorded by now, because the key press does not return before
    // the handler does. An empty expectation means that no box may have come.
    QCOMPARE(watcher.boxes.size(), box.isEmpty() ? 0u : 1u);
    if (!box.isEmpty()) QCOMPARE(watcher.boxes[0].text, box);
    QVERIFY(!form_->CheckBox1->isChecked());
  }

  // The keys of the one table of typing cases that both windows are checked against.
  void typing_into_the_boxes_data() {
    QTest::addColumn<QJsonObject>("typing");
    QFile file(QStringLiteral(TYPING_CASES));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll())["cases"].toArray();
    // An empty or unreadable table would give no rows, and then nothing would be tested; this
    // makes it a failure.
    QVERIFY(!cases.isEmpty());
    for (const QJsonValue& typing : cases) {
      QTest::newRow(qPrintable(typing["name"].toString())) << typing.toObject();
    }
  }
  void typing_into_the_boxes() {
    QFETCH(QJsonObject, typing);
    const bool port = typing["box"].toString() == "ComboBox2";
    QComboBox& box = port ? *form_->ComboBox2 : *form_->ComboBox1;
    const auto setting = [&] {
      return QString::fromStdString(port ? form_->logic().ComDigit() : form_->logic().BaudText());
    };
    // A pick of -1 clears the choice. A case without the field would read as 0, which picks the
    // first item.
    box.setCurrentIndex(typing["pick"].toInt());
    QLineEdit* text = typing_into(box);
    QVERIFY(text != nullptr);
    const QMap<QString, Qt::Key> named{{"Tab", Qt::Key_Tab},
                                       {"Return", Qt::Key_Return},
                                       {"Delete", Qt::Key_Delete},
                                       {"BackSpace", Qt::Key_Backspace}};
    for (const QJsonValue& step : typing["steps"].toArray()) {
      // A step has either "type", text typed key by key, or "key", the name of a single key. The
      // missing one reads as an empty string, so joining them gives whichever is there.
      const QString keys = step["type"].toString() + step["key"].toString();
      if (step["key"].isString()) {
        // value() would return a default key for a name that is not in the map, so an unknown name
        // in the table has to fail here.
        QVERIFY2(named.contains(keys), qPrintable(keys));
        QTest::keyClick(text, named.value(keys));
      } else {
        QTest::keyClicks(text, keys);
      }
      // Setting, mirror and shown text are checked after every step, because the shown text and
      // the setting may part: with COM2 picked and "COM7" typed, the box shows "COM7" and the
      // setting stays "2".
      QCOMPARE(setting(), step["setting"].toString());
      QCOMPARE(form_->Label2->text(), step["setting"].toString());
      QCOMPARE(box.currentText(), step["shown"].toString());
    }
  }

  void a_port_typed_over_the_picked_one() {
    // COM2 picked, "COM7" typed over it, Flash pressed: the flasher is given COM2.
    form_->ComboBox2->setCurrentIndex(1);
    QLineEdit* text = typing_into(*form_->ComboBox2);
    QVERIFY(text != nullptr);
    QTest::keyClicks(text, "COM7");
    ModalWatcher watcher;
    choose_file(watcher, hex_);
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    QVERIFY2(watcher.boxes.empty(), qPrintable(first_box_text(watcher)));
    QCOMPARE(form_->ComboBox2->currentText(), QStringLiteral("COM7"));
    // No baud rate was chosen, so -B comes without a number. The port is the last valid one, not
    // the text that the box still shows.
    QCOMPARE(flasher_words(), QStringList({"-B", "-C2", "-Pdefault.hex"}));
  }

  void port_tooltips_name_the_devices() {
    // Read when the list opens, from the flasher's COM map: COM2 named by its variable,
    // nothing behind the others.
    QTemporaryDir devices;
    qputenv("FLASHER_DEVICE_ROOT", devices.path().toLocal8Bit());
    qputenv("FLASHER_COM2", "/dev/ttyFAKE");
    qunsetenv("FLASHER_COM1");
    // Opening the list is what refreshes the tooltips, so it is opened and closed again after each
    // change of the environment.
    form_->ComboBox2->showPopup();
    form_->ComboBox2->hidePopup();
    const auto tip = [this](int item) {
      return form_->ComboBox2->itemData(item, Qt::ToolTipRole).toString();
    };
    QCOMPARE(tip(1), QStringLiteral("COM2 = /dev/ttyFAKE (FLASHER_COM2)"));
    QCOMPARE(tip(0), QStringLiteral("COM1: no such port"));
    qputenv("FLASHER_COM1", "/dev/ttyOTHER");
    form_->ComboBox2->showPopup();
    form_->ComboBox2->hidePopup();
    QCOMPARE(tip(0), QStringLiteral("COM1 = /dev/ttyOTHER (FLASHER_COM1)"));
    // The device goes into the tooltip alone. The item's text must stay as it was, since typed
    // text is matched against it.
    QCOMPARE(form_->ComboBox2->itemText(0), QStringLiteral("COM1"));
    // The flasher refuses an empty variable, and the tooltip says so.
    qputenv("FLASHER_COM1", "");
    form_->ComboBox2->showPopup();
    form_->ComboBox2->hidePopup();
    QCOMPARE(tip(0), QStringLiteral("COM1: FLASHER_COM1 is set but empty; it must name the "
                                    "port's device, or be unset"));
    // Nothing else resets the environment between tests, so the variables are removed here before
    // the next ones run.
    qunsetenv("FLASHER_COM1");
    qunsetenv("FLASHER_COM2");
    qunsetenv("FLASHER_DEVICE_ROOT");
  }
  void browse_confirmed_and_cancelled() {
    ModalWatcher watcher;
    // Three dialogs in turn: cancelled with nothing chosen, which leaves the field empty;
    // confirmed, which fills it; and cancelled again, which must keep the earlier file.
    watcher.dialog_answers.push_back(std::nullopt);
    QTest::mouseClick(form_->Button1.get(), Qt::LeftButton);
    QCOMPARE(form_->Edit1->text(), QString());
    choose_file(watcher, hex_);
    QCOMPARE(form_->Edit1->text(), hex_);
    watcher.dialog_answers.push_back(std::nullopt);
    QTest::mouseClick(form_->Button1.get(), Qt::LeftButton);
    QCOMPARE(form_->Edit1->text(), hex_);
    // Each dialog uses up one answer, so an empty queue shows that every click did open a dialog.
    QVERIFY(watcher.dialog_answers.empty());
  }

  void the_dialog_lists_hex_files() {
    QFile other(tmp_.path() + "/notes.txt");
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.close();
    QFileDialog& dialog = *form_->OpenDialog1;
    dialog.setDirectory(tmp_.path());
    // Shown directly rather than through Button1, whose click would not return until the dialog
    // was closed. No watcher is running here to close it.
    dialog.show();
    auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
    QVERIFY(list != nullptr);
    const auto listed = [list] {
      QStringList names;
      for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
        names << list->model()->index(row, 0, list->rootIndex()).data().toString();
      return names;
    };
    // The dialog reads the directory in the background, so the list starts out incomplete. Once
    // image.hex has appeared, the absence of notes.txt says something about the filter.
    QTRY_VERIFY(listed().contains("image.hex"));
    QVERIFY2(!listed().contains("notes.txt"), qPrintable(listed().join(' ')));
    dialog.reject();
    QFile::remove(other.fileName());
  }

  void a_typed_path_leaves_nothing_of_the_dialog_open() {
    // The path typed into the dialog's name box, its list of completions open, Return:
    // the list closes with the dialog, so it cannot take the next click.
    QPointer<QWidget> list;
    // Queued before the click, this runs inside the event loop of the dialog that the click opens.
    // A ModalWatcher would be in the way, as it answers a dialog within milliseconds.
    QTimer::singleShot(0, form_.get(), [&] {
      const auto open_dialog = [] {
        return qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      };
      if (!QTest::qWaitFor([&] { return open_dialog() != nullptr; })) return;
      QFileDialog* dialog = open_dialog();
      dialog->activateWindow();
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      // The dialog must be closed on every way out of here, or the click that opened it would
      // never return.
      if (!QTest::qWaitForWindowActive(dialog) || name == nullptr) return dialog->reject();
      name->setFocus();
      // The last five characters, "e.hex", are held back: a name typed as far as ".../imag" still
      // has something to complete, so the list opens.
      QTest::keyClicks(name, hex_.left(hex_.size() - 5));
      if (name->completer() != nullptr) list = name->completer()->popup();
      // Null here stands for a list that never became visible. The check after the click reports
      // it; without that, the test could pass with no list to close.
      if (!QTest::qWaitFor([&] { return list && list->isVisible(); })) list = nullptr;
      QTest::keyClicks(name, hex_.right(5));
      QTest::keyClick(name, Qt::Key_Return);
      // If Return did not close the dialog, rejecting it keeps the test from hanging; the field
      // then lacks the path and the comparison below fails.
      if (dialog->isVisible()) dialog->reject();
    });
    QTest::mouseClick(form_->Button1.get(), Qt::LeftButton);
    QCOMPARE(form_->Edit1->text(), hex_);
    QVERIFY2(list != nullptr, "no list of completions was shown");
    QVERIFY(!list->isVisible());
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
  }

  void about_box() {
    ModalWatcher watcher;
    QTest::mouseClick(form_->Button3.get(), Qt::LeftButton);
    QCOMPARE(watcher.boxes.size(), 1u);
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Quillon"));
    QCOMPARE(watcher.boxes[0].text.split('\n').size(), 3);
    // The check above counts the line breaks in the text, this one the lines as laid out at the
    // label's width. A line too long for the box would give 4 here and still 3 there.
    QCOMPARE(watcher.boxes[0].lines, 3);  // no line broken
    QVERIFY(watcher.boxes[0].text.endsWith("The Quillon developers"));
    QCOMPARE(watcher.boxes[0].icon, QMessageBox::NoIcon);
    QCOMPARE(watcher.boxes[0].buttons, 1);
  }

  void no_file_selected() {
    ModalWatcher watcher;
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    QCOMPARE(watcher.boxes.size(), 1u);
    QCOMPARE(watcher.boxes[0].text, QStringLiteral("File not selected"));
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Quillon"));
    QCOMPARE(watcher.boxes[0].icon, QMessageBox::NoIcon);
    // The missing file is noticed before anything is written, so not even the flasher is unpacked.
    QVERIFY(temp_files().isEmpty());
  }

  void flasher_already_running_data() {
    QTest::addColumn<QString>("executable");
    QTest::addColumn<bool>("refused");
    // The folder of the running program does not matter and neither does letter case, but the
    // whole file name must match: a longer name that merely contains flasher.exe is no match.
    QTest::newRow("FLASHER.EXE elsewhere") << "/other/FLASHER.EXE" << true;
    QTest::newRow("Flasher.Exe elsewhere") << "/more/Flasher.Exe" << true;
    QTest::newRow("myflasher.exe") << "/other/myflasher.exe" << false;
    QTest::newRow("flasher.exe.old") << "/other/flasher.exe.old" << false;
  }
  void flasher_already_running() {
    QFETCH(QString, executable);
    QFETCH(bool, refused);
    // The constructor returns once the process really runs from that file, so the search cannot
    // come too early. The process is killed when this goes out of scope, at the end of the row.
    const quillon::testing::RunningCopy running((tmp_.path() + executable).toStdString());
    ModalWatcher watcher;
    choose_file(watcher, hex_);
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    if (refused) {
      QCOMPARE(watcher.boxes.size(), 1u);
      QCOMPARE(watcher.boxes[0].text, QStringLiteral("Flasher already running"));
      // The refusal comes after these two files are written and before the hex file is copied, and
      // it leaves them there. The rows that are not refused come later, and their finished runs
      // empty the folder again.
      QCOMPARE(temp_files(), QStringList({"flasher.EXE", "flasher.pif"}));
      QVERIFY(!QFile::exists(record_));
    } else {
      QVERIFY2(watcher.boxes.empty(), qPrintable(first_box_text(watcher)));
      QVERIFY(QFile::exists(record_));
      QVERIFY(temp_files().isEmpty());
    }
  }

  void parameters_data() {
    QTest::addColumn<QString>("baud");  // typed; empty: the box is not touched
    QTest::addColumn<int>("port");      // -1: not touched
    QTest::addColumn<bool>("verify");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("115200, COM1, verify")
        << "115200" << 0 << true
        << QStringList({"-B115200", "-C1", "-Pdefault.hex", "-Vdefault.hex"});
    QTest::newRow("115200, COM1") << "115200" << 0 << false
                                  << QStringList({"-B115200", "-C1", "-Pdefault.hex"});
    QTest::newRow("untouched, verify")
        << "" << -1 << true << QStringList({"-B", "-C", "-Pdefault.hex", "-Vdefault.hex"});
    QTest::newRow("untouched") << "" << -1 << false << QStringList({"-B", "-C", "-Pdefault.hex"});
    QTest::newRow("9600, COM2, verify")
        << "9600" << 1 << true << QStringList({"-B9600", "-C2", "-Pdefault.hex", "-Vdefault.hex"});
    // The command line is split at blanks and no shell reads it: "-B" and "96 00; rm x" become the
    // four words -B96, 00;, rm and x, with the semicolon as plain text. Index 3 is COM4.
    QTest::newRow("typed with blanks")
        << "96 00; rm x" << 3 << false
        << QStringList({"-B96", "00;", "rm", "x", "-C4", "-Pdefault.hex"});
  }
  void parameters() {
    QFETCH(QString, baud);
    QFETCH(int, port);
    QFETCH(bool, verify);
    QFETCH(QStringList, words);
    ModalWatcher watcher;
    choose_file(watcher, hex_);
    if (!baud.isEmpty()) {
      QLineEdit* text = typing_into(*form_->ComboBox1);
      QVERIFY(text != nullptr);
      QTest::keyClicks(text, baud);
    }
    if (port >= 0) form_->ComboBox2->setCurrentIndex(port);
    form_->CheckBox1->setChecked(verify);
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    QVERIFY2(watcher.boxes.empty(), qPrintable(first_box_text(watcher)));
    QCOMPARE(flasher_words(), words);
  }

  void a_run_from_start_to_end() {
    ModalWatcher watcher;
    choose_file(watcher, hex_);
    form_->CheckBox1->setChecked(true);
    QStringList captions;
    QTimer during;
    QObject::connect(&during, &QTimer::timeout, [&] {
      if (!form_->Button2->isEnabled()) captions << form_->Button2->text();
    });
    during.start(20);
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    during.stop();
    QVERIFY2(watcher.boxes.empty(), qPrintable(first_box_text(watcher)));
    // Without at least one sample the comparison of captions would say nothing about the run.
    QVERIFY(!captions.isEmpty());
    captions.removeDuplicates();
    QCOMPARE(captions, QStringList("Flashing and Verifying..."));
    QCOMPARE(form_->Button2->text(), QStringLiteral("Flash"));
    QVERIFY(form_->Button2->isEnabled());
    // The stand-in saw its files beside it; afterwards none is left.
    const QStringList beside = read_text(record_).split('\n').filter(QRegularExpression("^[^w]"));
    QCOMPARE(beside, QStringList({"default.hex", "flasher.EXE", "flasher.pif"}));
    QVERIFY(temp_files().isEmpty());
    QVERIFY2(watcher.boxes.empty(), qPrintable(first_box_text(watcher)));
  }

  void the_flasher_that_runs_is_the_one_written() {
    // Programs someone else left in the private folder under the flasher's name in other
    // letter cases: the window runs the flasher.EXE it has just written, and they are
    // gone before it runs.
    QVERIFY(QDir().mkpath(folder_));
    for (const char* variant : {"flasher.exe", "FLASHER.EXE", "Flasher.exe"}) {
      QFile planted(folder_ + variant);
      QVERIFY(planted.open(QIODevice::WriteOnly));
      planted.write("#!/bin/sh\necho planted > \"$STAND_IN_RECORD\"\n");
      planted.close();
      // They are made executable, so that running one by mistake would succeed and leave "planted"
      // in the record in place of the words.
      QVERIFY(planted.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    ModalWatcher watcher;
    choose_file(watcher, hex_);
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    QVERIFY2(watcher.boxes.empty(), qPrintable(first_box_text(watcher)));
    QCOMPARE(flasher_words(), QStringList({"-B", "-C", "-Pdefault.hex"}));
    const QStringList beside = read_text(record_).split('\n').filter(QRegularExpression("^[^w]"));
    QCOMPARE(beside, QStringList({"default.hex", "flasher.EXE", "flasher.pif"}));
    QVERIFY(temp_files().isEmpty());
  }

  void closing_the_window_during_a_run() {
    // The run goes on to its end and its clean-up; only then may the program end.
    ModalWatcher watcher;
    choose_file(watcher, hex_);
    QTimer::singleShot(100, form_.get(), [this] { form_->close(); });
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    // A box in place of the run says why there was none.
    QVERIFY2(watcher.boxes.empty(), qPrintable(first_box_text(watcher)));
    QVERIFY(QFile::exists(record_));  // the flasher ran
    QVERIFY(!form_->isVisible());
    QVERIFY(temp_files().isEmpty());
    QCOMPARE(form_->Button2->text(), QStringLiteral("Flash"));
  }

  void a_fifo_is_no_hex_file() {
    // A FIFO named like a hex file: the copy fails at once, without waiting for a writer
    // on the UI thread, and the flasher does not run. (Should the copy wait, the rescue
    // gives it a writer after a while, and the test fails instead of hanging.)
    const QString fifo = tmp_.path() + "/x.hex";
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    // It must stand before the click. Its three seconds are longer than the two allowed below, so
    // a copy that did wait for a writer is still caught by the time check.
    const quillon::testing::FifoRescue rescue(fifo.toStdString(), std::chrono::seconds(3));
    ModalWatcher watcher;
    choose_file(watcher, fifo);
    // This shows that the dialog accepted the FIFO; otherwise the run would stop at "File not
    // selected" and never reach the copy.
    QCOMPARE(form_->Edit1->text(), fifo);
    QElapsedTimer clicked;
    clicked.start();
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    QVERIFY2(clicked.elapsed() < 2000, "the window waited on the FIFO");
    QCOMPARE(watcher.boxes.size(), 1u);
    QCOMPARE(watcher.boxes[0].text,
             "Cannot copy the hex file \"" + fifo + "\": " + quillon::kNotARegularFileText);
    QVERIFY(!QFile::exists(record_));
    QVERIFY(temp_files().isEmpty());
    QVERIFY(form_->Button2->isEnabled());
    QFile::remove(fifo);
  }

  void a_start_that_fails() {
    flasher_ = "not a program";  // no interpreter line: it cannot be run
    make_window();
    ModalWatcher watcher;
    choose_file(watcher, hex_);
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    QCOMPARE(watcher.boxes.size(), 1u);
    // This is the system's own text for ENOEXEC, which execve gives for a file that is neither a
    // known binary format nor a script with an interpreter line. The file has to be written first
    // for the start to fail this way, and the folder must still end up empty.
    QCOMPARE(watcher.boxes[0].text, QStringLiteral("Exec format error"));
    QVERIFY(temp_files().isEmpty());
    QCOMPARE(form_->Button2->text(), QStringLiteral("Flash"));
    QVERIFY(form_->Button2->isEnabled());
  }

  void a_missing_embedded_file() {
    settings_embedded_ = false;
    ModalWatcher watcher;
    choose_file(watcher, hex_);
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    QCOMPARE(watcher.boxes.size(), 1u);
    QCOMPARE(watcher.boxes[0].text, QStringLiteral("Resource TESTFILE2 not found."));
    QCOMPARE(watcher.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Quillon"));
    // The flasher is written before the settings file is looked up, so it is already there when
    // the lookup fails, and it stays.
    QCOMPARE(temp_files(), QStringList("flasher.EXE"));
    // Removed by hand, since the next test expects an empty folder and init() does not clear it.
    QFile::remove(folder_ + "flasher.EXE");
  }

  void a_bad_temporary_folder() {
    ModalWatcher watcher;
    choose_file(watcher, hex_);
    QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                       QFile::ReadOther | QFile::ExeOther);
    QTest::mouseClick(form_->Button2.get(), Qt::LeftButton);
    // The permissions are put back before the first check, because a failing check leaves the
    // function at once and the later tests would meet the open folder.
    QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(watcher.boxes.size(), 1u);
    QVERIFY2(watcher.boxes[0].text.contains("is open to other users"),
             qPrintable(watcher.boxes[0].text));
    QVERIFY(temp_files().isEmpty());
    QVERIFY(!QFile::exists(record_));
  }

  void the_embedded_files() {
    // The files the program carries: the flasher built by this project and the 2855-byte
    // settings file, byte for byte; a lookup with type and name swapped finds nothing.
    QFile flasher(FLASHER_FILE);
    QVERIFY(flasher.open(QIODevice::ReadOnly));
    const std::optional<std::string> carried = quillon::embedded_resource("EXEFILE", "TESTFILE");
    // Checked before the value is used, since reading an empty optional is undefined.
    QVERIFY(carried.has_value());
    QVERIFY(*carried == flasher.readAll().toStdString());
    const std::optional<std::string> settings = quillon::embedded_resource("PIFFILE", "TESTFILE2");
    QVERIFY(settings.has_value());
    QCOMPARE(settings->size(), 2855u);
    QVERIFY(!quillon::embedded_resource("TESTFILE", "EXEFILE").has_value());
    QVERIFY(!quillon::embedded_resource("TESTFILE2", "PIFFILE").has_value());
    // An icon whose resource cannot be loaded is not an error in Qt, merely an icon without sizes,
    // so the sizes are what gets checked.
    QVERIFY(!QIcon(quillon::kIconResource).availableSizes().isEmpty());
  }
};

}  // namespace

// Supplies main() with a QApplication, which the widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
