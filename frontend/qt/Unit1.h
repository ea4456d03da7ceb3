// The main window, TForm1, in Qt: its controls where the design puts them, and its
// handlers, which hand everything to the shared logic (Downloader).
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <string_view>

#include "frontend/core/completing_box.h"
#include "frontend/core/downloader.h"

class TForm1 : public QWidget, private quillon::Window {
  Q_OBJECT

 public:
  explicit TForm1(quillon::FrontendPlatform& platform, QWidget* parent = nullptr);
  ~TForm1() override;

  // The controls, in the order the design declares them (tests look at them).
  std::unique_ptr<QCheckBox> CheckBox1;
  std::unique_ptr<QComboBox> ComboBox1;
  std::unique_ptr<QComboBox> ComboBox2;
  std::unique_ptr<QLineEdit> Edit1;
  std::unique_ptr<QPushButton> Button1;
  std::unique_ptr<QPushButton> Button2;
  std::unique_ptr<QFileDialog> OpenDialog1;
  std::unique_ptr<QLabel> Label1;
  std::unique_ptr<QLabel> Label2;
  std::unique_ptr<QPushButton> Button3;

  const quillon::Downloader& logic() const { return logic_; }

 public slots:
  void browseClick();
  void flashClick();
  void bandChange();
  void comChange();
  void FormCreate();
  void helpclick();

 private:
  void create_controls();
  void keep(std::unique_ptr<QWidget> control);
  void set_tab_order();
  void connect_handlers();
  // Typing into the box, picking from its list: what the box shows, and its handler on
  // every change of its value.
  void follow_typing(QComboBox& box, quillon::CompletingBox& typing, void (TForm1::*handler)());
  // Just before the list of the box of that name opens.
  void list_opening(std::string_view box_name);
  // Each port item's tooltip: the device the flasher will open as that COM number.
  void show_port_devices();

  // What the logic asks of the window.
  std::string chosen_file_text() override;
  void set_chosen_file_text(const std::string& text) override;
  bool verify_ticked() override;
  void set_last_setting_caption(const std::string& caption) override;
  void set_flash_button_enabled(bool enabled) override;
  void set_flash_button_caption(const std::string& caption) override;
  std::optional<std::string> run_open_dialog() override;
  void message_box(const std::string& text) override;
  void error_box(const std::string& text) override;
  void process_pending_events() override;

  quillon::FrontendPlatform& platform_;
  quillon::Downloader logic_;
  // What was typed into each box, and the completion it proposes.
  quillon::CompletingBox baud_typing_;
  quillon::CompletingBox port_typing_;
};
