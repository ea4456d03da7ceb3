#include "frontend/win32/Unit1.h"

#include <commctrl.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/win32_text.h"
#include "frontend/core/window_design.h"
#include "frontend/platform/win32_frontend_platform.h"

using common::to_utf8;
using common::to_wide;

namespace {

using quillon::ControlDesign;
using quillon::ControlKind;

constexpr const char* kClassName = "TForm1";
constexpr const char* kIconName = "MAINICON";
// A combo box's dropped-down list shows this many rows.
constexpr int kDroppedItems = 8;
constexpr DWORD kFormStyle = WS_OVERLAPPEDWINDOW;

// Control ids; 1 and 2 are IDOK and IDCANCEL, which dialog keys send.
enum ControlId : int { kButton1 = 101, kButton2, kButton3, kComboBox1, kComboBox2, kOther };

// Where the window keeps each control of the design, and the id its commands carry.
struct ControlMember {
  std::string_view name;
  HWND TForm1::*field;
  int id;
};

// clang-format off
constexpr ControlMember kMembers[] = {
  {"CheckBox1", &TForm1::CheckBox1, kOther},
  {"ComboBox1", &TForm1::ComboBox1, kComboBox1},
  {"ComboBox2", &TForm1::ComboBox2, kComboBox2},
  {"Edit1",     &TForm1::Edit1,     kOther},
  {"Button1",   &TForm1::Button1,   kButton1},
  {"Button2",   &TForm1::Button2,   kButton2},
  {"Label1",    &TForm1::Label1,    kOther},
  {"Label2",    &TForm1::Label2,    kOther},
  {"Button3",   &TForm1::Button3,   kButton3},
};
// clang-format on

const ControlMember& member_of(const ControlDesign& design) {
  for (const ControlMember& member : kMembers) {
    if (member.name == design.name) return member;
  }
  throw std::logic_error("The window has no member for the control " + std::string(design.name));
}

// The window class and styles of a kind of control.
struct KindStyle {
  const char* window_class;
  DWORD style;
  DWORD ex_style;
};

KindStyle kind_style(ControlKind kind) {
  switch (kind) {
    case ControlKind::check_box:
      return {WC_BUTTONA, BS_AUTOCHECKBOX, 0};
    case ControlKind::combo_box:
      return {WC_COMBOBOXA, CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL, 0};
    case ControlKind::edit:
      return {WC_EDITA, ES_AUTOHSCROLL, WS_EX_CLIENTEDGE};
    case ControlKind::button:
      return {WC_BUTTONA, BS_PUSHBUTTON, 0};
    case ControlKind::label:
      return {WC_STATICA, SS_LEFTNOWORDWRAP, 0};
  }
  throw std::logic_error("No window class for a kind of control");
}

// The kind's style with the design's flags: tab stop, shown, disabled.
DWORD control_style(const ControlDesign& design) {
  DWORD style = WS_CHILD | kind_style(design.kind).style;
  if (design.tab_order != quillon::kNoTabStop) style |= WS_TABSTOP;
  if (design.visible) style |= WS_VISIBLE;
  if (!design.enabled) style |= WS_DISABLED;
  return style;
}

// Texts go to and come from the controls in wide characters, so that every name a user
// can have (a path in any script) arrives whole; inside the program they are UTF-8.
std::wstring window_wide_text(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::string window_text(HWND window) {
  return to_utf8(window_wide_text(window));
}

void set_window_text(HWND window, const std::string& text) {
  ::SetWindowTextW(window, to_wide(text).c_str());
}

int selected_item(HWND combo) {
  return static_cast<int>(::SendMessageA(combo, CB_GETCURSEL, 0, 0));
}

bool deleting_key_down() {
  return ::GetKeyState(VK_BACK) < 0 || ::GetKeyState(VK_DELETE) < 0;
}

// The caret is at the end of the box's text.
bool caret_at_end(HWND combo) {
  DWORD caret = 0;
  ::SendMessageW(combo, CB_GETEDITSEL, 0, reinterpret_cast<LPARAM>(&caret));
  return caret == window_wide_text(combo).size();
}

// A combo box's field is as high as its font makes it; this makes the box `height` high.
void fit_combo_field(HWND combo, int height) {
  RECT box{};
  ::GetWindowRect(combo, &box);
  const int field =
      static_cast<int>(::SendMessageA(combo, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0));
  const int wanted = field + height - (box.bottom - box.top);
  if (field > 0 && wanted > 0 && wanted != field) {
    ::SendMessageA(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), wanted);
  }
}

int screen_dpi() {
  const int design_dpi = quillon::form_design().pixels_per_inch;
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSY) : design_dpi;
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : design_dpi;
}

// OpenDialog1's filter: description and pattern, each ended by a NUL.
std::wstring open_dialog_filter() {
  const quillon::FileFilter& filter = quillon::open_dialog_filter();
  return to_wide(filter.description) + L'\0' + to_wide(filter.pattern) + L'\0';
}

[[noreturn]] void throw_system_error(const std::string& what) {
  throw std::runtime_error(what + ": " + quillon::system_error_text(::GetLastError()));
}

// The desktop's glass frame, switched on with no glass in the client area. dwmapi.dll is
// looked up at run time: without it there is no glass to switch on.
void extend_frame_into_client_area(HWND window) {
  struct Margins {
    int left, right, top, bottom;
  };
  using Extend = HRESULT(WINAPI*)(HWND, const Margins*);
  HMODULE dwm = ::LoadLibraryA("dwmapi.dll");
  if (dwm == nullptr) return;
  // Through the generic function pointer type, which any function pointer converts to.
  const auto function =
      reinterpret_cast<void (*)()>(::GetProcAddress(dwm, "DwmExtendFrameIntoClientArea"));
  if (const auto extend = reinterpret_cast<Extend>(function)) {
    const Margins none{0, 0, 0, 0};
    extend(window, &none);
  }
  ::FreeLibrary(dwm);
}

HICON program_icon(HINSTANCE instance, int size_metric) {
  const int size = ::GetSystemMetrics(size_metric);
  return static_cast<HICON>(
      ::LoadImageA(instance, kIconName, IMAGE_ICON, size, size, LR_DEFAULTCOLOR | LR_SHARED));
}

}  // namespace

TForm1::TForm1(quillon::FrontendPlatform& platform, HINSTANCE instance)
    : OpenDialog1(open_dialog_filter()),
      platform_(platform),
      logic_(platform, *this),
      dpi_(screen_dpi()),
      baud_typing_(quillon::completing_box_of("ComboBox1")),
      port_typing_(quillon::completing_box_of("ComboBox2")) {
  CreateForm(instance);
  CreateControls(instance);
  handlers_connected_ = true;
  FormCreate();
}

TForm1::~TForm1() {
  if (form_ != nullptr) ::DestroyWindow(form_);
  if (font_ != nullptr) ::DeleteObject(font_);
}

int TForm1::Scaled(int pixels) const {
  return ::MulDiv(pixels, dpi_, quillon::form_design().pixels_per_inch);
}

void TForm1::CreateForm(HINSTANCE instance) {
  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProcedure;
  window_class.hInstance = instance;
  window_class.hIcon = program_icon(instance, SM_CXICON);
  window_class.hIconSm = program_icon(instance, SM_CXSMICON);
  window_class.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kClassName;
  if (!::GetClassInfoExA(instance, kClassName, &window_class) &&
      !::RegisterClassExA(&window_class)) {
    throw_system_error("Cannot register the window class");
  }
  const quillon::FormDesign& form = quillon::form_design();
  RECT frame{0, 0, Scaled(form.client_width), Scaled(form.client_height)};
  ::AdjustWindowRectEx(&frame, kFormStyle, FALSE, 0);
  // The window procedure takes over form_ from the first message on.
  if (!::CreateWindowExA(0, kClassName, std::string(form.caption).c_str(), kFormStyle,
                         CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                         frame.bottom - frame.top, nullptr, nullptr, instance, this)) {
    throw_system_error("Cannot create the main window");
  }
  extend_frame_into_client_area(form_);
  font_ = ::CreateFontA(-Scaled(form.font_height), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, std::string(form.font_name).c_str());
}

// In tab order, which is the order of creation in Win32, then the labels.
void TForm1::CreateControls(HINSTANCE instance) {
  for (const ControlDesign* design : quillon::controls_in_tab_order()) {
    const ControlMember& member = member_of(*design);
    this->*member.field = CreateControl(instance, *design, member.id);
  }
}

HWND TForm1::CreateControl(HINSTANCE instance, const ControlDesign& design, int id) {
  const bool combo = design.kind == ControlKind::combo_box;
  const quillon::ControlPlace& place = design.place;
  // A combo box's height is that of its dropped-down list; its field follows its font.
  const int height = combo ? place.height + kDroppedItems * design.item_height : place.height;
  // A combo box shows its text once it has its items.
  const std::string text(combo ? std::string_view() : design.text);
  HWND control = ::CreateWindowExA(
      kind_style(design.kind).ex_style, kind_style(design.kind).window_class, text.c_str(),
      control_style(design), Scaled(place.left), Scaled(place.top), Scaled(place.width),
      Scaled(height), form_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  if (control == nullptr) throw_system_error("Cannot create a control of the main window");
  ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  if (combo) {
    fit_combo_field(control, Scaled(place.height));
    FillComboBox(control, design);
  }
  return control;
}

// Items in this order, unsorted, as high as designed; the design's text as the box's text.
void TForm1::FillComboBox(HWND combo, const ControlDesign& design) {
  for (const std::string_view item : design.items) {
    ::SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::string(item).c_str()));
  }
  ::SendMessageA(combo, CB_SETITEMHEIGHT, 0, Scaled(design.item_height));
  ::SetWindowTextA(combo, std::string(design.text).c_str());
}

// Each item of the port box gets the flasher's line for its COM number as its tooltip
// ("COM2 = \\.\COM7 (FLASHER_COM2)"), read when the list opens: an adapter may have come
// or gone, or a variable changed, since the last time.
void TForm1::ShowPortDevices() {
  COMBOBOXINFO box{};
  box.cbSize = sizeof box;
  if (!::GetComboBoxInfo(ComboBox2, &box) || box.hwndList == nullptr) return;
  if (port_tips_ == nullptr) {
    const INITCOMMONCONTROLSEX tooltips{sizeof(INITCOMMONCONTROLSEX), ICC_TAB_CLASSES};
    ::InitCommonControlsEx(&tooltips);
    port_tips_ =
        ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                          WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, form_, nullptr, nullptr, nullptr);
    if (port_tips_ == nullptr) return;
  }
  // Item n is COM n + 1; its tooltip is the device the flasher will open.
  const std::vector<std::string> lines = platform_.port_lines();
  for (std::size_t item = 0; item < lines.size(); ++item) {
    std::wstring text = to_wide(lines[item]);
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_SUBCLASS;
    tool.hwnd = box.hwndList;
    tool.uId = static_cast<UINT_PTR>(item);
    ::SendMessageA(box.hwndList, LB_GETITEMRECT, item, reinterpret_cast<LPARAM>(&tool.rect));
    tool.lpszText = text.data();
    ::SendMessageW(port_tips_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    ::SendMessageW(port_tips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

void TForm1::Show(int show_command) {
  ::ShowWindow(form_, show_command);
  ::UpdateWindow(form_);
}

bool TForm1::DialogMessage(MSG& message) {
  return form_ != nullptr && ::IsDialogMessageA(form_, &message);
}

LRESULT CALLBACK TForm1::WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
    form->form_ = window;
    ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  if (message == WM_NCDESTROY && form != nullptr) {
    ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    form->form_ = nullptr;
  }
  if (form == nullptr) return ::DefWindowProcA(window, message, wparam, lparam);
  return form->HandleMessage(message, wparam, lparam);
}

LRESULT TForm1::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      OnCommand(LOWORD(wparam), HIWORD(wparam), reinterpret_cast<HWND>(lparam));
      return 0;
    case WM_ACTIVATE:
      OnActivate(LOWORD(wparam) != WA_INACTIVE);
      return 0;
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcA(form_, message, wparam, lparam);
  }
}

// A button's handler runs only for a click the user could make: whatever message
// arrives (a dialog key, or one posted by another program), a button that is disabled,
// or whose window is, does nothing.
bool TForm1::Clickable(HWND button) const {
  return ::IsWindowEnabled(button) && ::IsWindowEnabled(form_);
}

void TForm1::OnCommand(int id, int code, HWND control) {
  if (!handlers_connected_) return;
  // Return on a focused button (a dialog key) clicks it; in a box it takes the completion.
  if (id == IDOK && (control == Button1 || control == Button2 || control == Button3)) {
    id = ::GetDlgCtrlID(control);
    code = BN_CLICKED;
  } else if (id == IDOK) {
    OnReturnInBox();
    return;
  }
  switch (id) {
    case kButton1:
      if (code == BN_CLICKED && Clickable(Button1)) browseClick();
      break;
    case kButton2:
      if (code == BN_CLICKED && Clickable(Button2)) flashClick();
      break;
    case kButton3:
      if (code == BN_CLICKED && Clickable(Button3)) helpclick();
      break;
    case kComboBox1:
    case kComboBox2:
      if (code == CBN_DROPDOWN && control == ComboBox2) ShowPortDevices();
      OnComboChange(control, code);
      break;
  }
}

// Typing, picking from the list (or with the arrow keys), and leaving the box, which
// takes a proposed completion. Texts the window sets itself are no typing.
void TForm1::OnComboChange(HWND combo, int code) {
  quillon::CompletingBox& typing = TypingOf(combo);
  switch (code) {
    case CBN_EDITCHANGE:
      if (setting_box_text_) return;
      typing.typed(window_text(combo), caret_at_end(combo) && !deleting_key_down());
      if (typing.proposing()) ShowCompletion(combo);
      break;
    case CBN_SELCHANGE:
      if (!typing.picked(selected_item(combo))) return;
      break;
    case CBN_KILLFOCUS:
      if (!TakeCompletion(combo)) return;
      break;
    default:
      return;
  }
  BoxChanged(combo);
}

void TForm1::OnReturnInBox() {
  const HWND focus = ::GetFocus();
  for (const HWND combo : {ComboBox1, ComboBox2}) {
    if (focus != combo && !::IsChild(combo, focus)) continue;
    if (TakeCompletion(combo)) BoxChanged(combo);
  }
}

quillon::CompletingBox& TForm1::TypingOf(HWND combo) {
  return combo == ComboBox1 ? baud_typing_ : port_typing_;
}

void TForm1::ShowCompletion(HWND combo) {
  const quillon::CompletingBox& typing = TypingOf(combo);
  SetBoxText(combo, typing.shown());
  const auto typed = static_cast<WORD>(typing.value().size());
  ::SendMessageA(combo, CB_SETEDITSEL, 0, MAKELPARAM(typed, -1));
}

bool TForm1::TakeCompletion(HWND combo) {
  quillon::CompletingBox& typing = TypingOf(combo);
  if (!typing.take()) return false;
  SetBoxText(combo, typing.value());
  const auto end = static_cast<WORD>(typing.value().size());
  ::SendMessageA(combo, CB_SETEDITSEL, 0, MAKELPARAM(end, end));
  return true;
}

void TForm1::SetBoxText(HWND combo, const std::string& text) {
  setting_box_text_ = true;
  set_window_text(combo, text);
  setting_box_text_ = false;
}

void TForm1::BoxChanged(HWND combo) {
  if (combo == ComboBox1) {
    bandChange(baud_typing_.value());
  } else {
    comChange();
  }
}

// The keyboard goes back to the control that had it when the window was left; at the
// first activation that is CheckBox1, the first in the tab order.
void TForm1::OnActivate(bool active) {
  if (!active) {
    const HWND focus = ::GetFocus();
    if (focus != nullptr && ::IsChild(form_, focus)) focused_ = focus;
    return;
  }
  HWND target = focused_ != nullptr && ::IsWindow(focused_) ? focused_ : CheckBox1;
  if (!::IsWindowEnabled(target) || !::IsWindowVisible(target)) {
    target = ::GetNextDlgTabItem(form_, target, FALSE);
  }
  if (target != nullptr) ::SetFocus(target);
}

// Closing during a flash run ends the program once the run and its clean-up are over.
void TForm1::OnClose() {
  if (flashing_) {
    close_requested_ = true;
    return;
  }
  ::DestroyWindow(form_);
}

void TForm1::browseClick() {
  quillon::run_handler(*this, [this] { logic_.browseClick(); });
}

// One run at a time: the flag belongs to the run that set it, and only that run's end
// may act on a close asked for meanwhile.
void TForm1::flashClick() {
  if (flashing_) return;
  flashing_ = true;
  quillon::run_handler(*this, [this] { logic_.flashClick(); });
  flashing_ = false;
  if (close_requested_) ::DestroyWindow(form_);
}

void TForm1::bandChange(const std::string& text) {
  quillon::run_handler(*this, [this, &text] { logic_.bandChange(text); });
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
  return window_text(Edit1);
}

void TForm1::set_chosen_file_text(const std::string& text) {
  set_window_text(Edit1, text);
}

bool TForm1::verify_ticked() {
  return ::SendMessageA(CheckBox1, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void TForm1::set_last_setting_caption(const std::string& caption) {
  set_window_text(Label2, caption);
}

void TForm1::set_flash_button_enabled(bool enabled) {
  ::EnableWindow(Button2, enabled);
}

void TForm1::set_flash_button_caption(const std::string& caption) {
  set_window_text(Button2, caption);
}

std::optional<std::string> TForm1::run_open_dialog() {
  if (!OpenDialog1.Execute(form_)) return std::nullopt;
  return OpenDialog1.FileName();
}

void TForm1::message_box(const std::string& text) {
  ::MessageBoxW(form_, to_wide(text).c_str(), to_wide(quillon::kApplicationTitle).c_str(), MB_OK);
}

void TForm1::error_box(const std::string& text) {
  ::MessageBoxW(form_, to_wide(text).c_str(), to_wide(quillon::kApplicationTitle).c_str(),
                MB_OK | MB_ICONERROR);
}

// The same filter as the message loop's, until the queue is empty. A quit request is
// left in the queue for the message loop.
void TForm1::process_pending_events() {
  MSG message;
  while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    if (!DialogMessage(message)) {
      ::TranslateMessage(&message);
      ::DispatchMessageA(&message);
    }
  }
}
