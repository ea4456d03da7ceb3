/*
 * Turns Qt key presses into calls of libvterm's keyboard functions, trying three routes in a fixed
 * order: a key libvterm has its own name for, then Ctrl with a letter, then the text the key
 * typed. The first route that matches ends the search, and a key with no match and no text is
 * reported as not handled. Text from input methods skips the first two routes and goes straight to
 * the per-character sender without modifiers.
 */
#include "frontend/console_host/console_keys.h"

#include <vterm.h>

#include <QKeyEvent>
#include <QString>
#include <optional>

namespace {

VTermModifier vterm_modifiers(Qt::KeyboardModifiers modifiers) {
  int mod = VTERM_MOD_NONE;
  if (modifiers & Qt::ShiftModifier) mod |= VTERM_MOD_SHIFT;
  if (modifiers & Qt::AltModifier) mod |= VTERM_MOD_ALT;
  if (modifiers & Qt::ControlModifier) mod |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(mod);
}

std::optional<VTermKey> special_key(int key) {
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VTERM_KEY_ENTER;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Key_Backtab. Both give the same libvterm key, and the Shift bit
    // passed beside it tells them apart.
    case Qt::Key_Backtab:
      return VTERM_KEY_TAB;
    case Qt::Key_Backspace:
      return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape:
      return VTERM_KEY_ESCAPE;
    case Qt::Key_Up:
      return VTERM_KEY_UP;
    case Qt::Key_Down:
      return VTERM_KEY_DOWN;
    case Qt::Key_Left:
      return VTERM_KEY_LEFT;
    case Qt::Key_Right:
      return VTERM_KEY_RIGHT;
    case Qt::Key_Insert:
      return VTERM_KEY_INS;
    case Qt::Key_Delete:
      return VTERM_KEY_DEL;
    case Qt::Key_Home:
      return VTERM_KEY_HOME;
    case Qt::Key_End:
      return VTERM_KEY_END;
    case Qt::Key_PageUp:
      return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown:
      return VTERM_KEY_PAGEDOWN;
    default:
      break;
  }
  // Relies on Qt numbering F1 to F12 without gaps: Key_F3 gives 2 + 1, so VTERM_KEY_FUNCTION(3).
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) {
    return static_cast<VTermKey>(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
  }
  return std::nullopt;
}

// Ctrl with a letter, whatever text the platform attached to it ("c" or "\x03").
std::optional<char32_t> control_letter(const QKeyEvent& event) {
  if (!(event.modifiers() & Qt::ControlModifier)) return std::nullopt;
  if (event.key() < Qt::Key_A || event.key() > Qt::Key_Z) return std::nullopt;
  // The letter is lower case even with Shift held, since Shift travels in the modifiers. For Key_C
  // the difference is 2, which gives U'c'.
  return U'a' + static_cast<char32_t>(event.key() - Qt::Key_A);
}

void send_text(VTerm* vterm, const QString& text, VTermModifier mod) {
  // toUcs4 joins surrogate pairs, so a character such as an emoji is sent once, as one code point.
  for (const char32_t character : text.toUcs4()) {
    // A control character already carries its Ctrl: send it as it is.
    const bool control = character < 0x20 || character == 0x7F;
    const int char_mod = control ? (mod & ~VTERM_MOD_CTRL) : mod;
    vterm_keyboard_unichar(vterm, character, static_cast<VTermModifier>(char_mod));
  }
}

}  // namespace

bool send_key_to_vterm(VTerm* vterm, const QKeyEvent& event) {
  const VTermModifier mod = vterm_modifiers(event.modifiers());
  if (const auto key = special_key(event.key())) {
    vterm_keyboard_key(vterm, *key, mod);
    return true;
  }
  if (const auto letter = control_letter(event)) {
    vterm_keyboard_unichar(vterm, *letter, mod);
    return true;
  }
  if (event.text().isEmpty()) return false;
  send_text(vterm, event.text(), mod);
  return true;
}

void send_text_to_vterm(VTerm* vterm, const QString& text) {
  send_text(vterm, text, VTERM_MOD_NONE);
}
