// The keyboard of the console host: what a key press sends to the program on the
// terminal, produced by libvterm's keyboard functions (the bytes come out of libvterm's
// output callback).
#pragma once

class QKeyEvent;
class QString;
struct VTerm;

// Hands the key to libvterm: special keys (Enter, Backspace, Tab, Escape, arrows,
// editing keys, F1 to F12) as keys, Ctrl with a letter as that letter's control byte
// (Ctrl+C gives 0x03), anything else as the text it types. False when the key types
// nothing (a lone modifier, for example).
bool send_key_to_vterm(VTerm* vterm, const QKeyEvent& event);

// Hands typed text to libvterm, character by character (for input methods).
void send_text_to_vterm(VTerm* vterm, const QString& text);
