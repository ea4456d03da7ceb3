// The main window, TForm1, in Win32: its controls where the design puts them, and its
// handlers, which hand everything to the shared logic (Downloader).
#pragma once

#include <windows.h>

#include "frontend/core/completing_box.h"
#include "frontend/core/downloader.h"
#include "frontend/core/window_design.h"
#include "frontend/win32/open_dialog.h"

class TForm1 final : private quillon::Window {
 public:
  // Creates the window (hidden) with its controls, then runs FormCreate.
  TForm1(quillon::FrontendPlatform& platform, HINSTANCE instance);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  void Show(int show_command);
  // The message loop's filter: moves between the controls with the keyboard. True when
  // it has handled `message`, which is then not to be dispatched.
  bool DialogMessage(MSG& message);

  // The controls, in the order the design declares them.
  HWND CheckBox1 = nullptr;
  HWND ComboBox1 = nullptr;
  HWND ComboBox2 = nullptr;
  HWND Edit1 = nullptr;
  HWND Button1 = nullptr;
  HWND Button2 = nullptr;
  OpenDialog OpenDialog1;
  HWND Label1 = nullptr;
  HWND Label2 = nullptr;
  HWND Button3 = nullptr;

  void browseClick();
  void flashClick();
  void bandChange(const std::string& text);
  void comChange();
  void FormCreate();
  void helpclick();

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void OnCommand(int id, int code, HWND control);
  void OnComboChange(HWND combo, int code);
  // Return: in a box it takes the box's completion.
  void OnReturnInBox();
  quillon::CompletingBox& TypingOf(HWND combo);
  // The box's proposed completion shown, what was typed kept and the rest selected.
  void ShowCompletion(HWND combo);
  // Takes the box's proposed completion; false when there was none.
  bool TakeCompletion(HWND combo);
  // The text the window gives a box itself, which is no typing.
  void SetBoxText(HWND combo, const std::string& text);
  // The handler of the box, after a change of its value.
  void BoxChanged(HWND combo);
  void OnClose();
  void OnActivate(bool active);
  bool Clickable(HWND button) const;

  void CreateForm(HINSTANCE instance);
  void CreateControls(HINSTANCE instance);
  HWND CreateControl(HINSTANCE instance, const quillon::ControlDesign& design, int id);
  void FillComboBox(HWND combo, const quillon::ControlDesign& design);
  void ShowPortDevices();
  int Scaled(int pixels) const;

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
  HWND form_ = nullptr;
  // The tooltips of the port box's items, made when its list first opens.
  HWND port_tips_ = nullptr;
  int dpi_ = 96;
  HFONT font_ = nullptr;
  // Change events come only after the controls have their first texts.
  bool handlers_connected_ = false;
  // What was typed into each box, and the completion it proposes.
  quillon::CompletingBox baud_typing_;
  quillon::CompletingBox port_typing_;
  // The window is setting a box's text itself.
  bool setting_box_text_ = false;
  // The control that had the keyboard when the window was last left.
  HWND focused_ = nullptr;
  // A flash run is under way; a close asked for meanwhile waits for its end.
  bool flashing_ = false;
  bool close_requested_ = false;
};
