// The keys without a character and the two codes the Windows console's _getch gives for each,
// 0 or 224 first: one vocabulary for the terminal's key sequences (eingabe) and the Windows
// console's key events.
#pragma once

// Up Down Right Left Home End Ins Del PgUp PgDn F1..F12.
enum Key {
  keyUp,
  keyDown,
  keyRight,
  keyLeft,
  keyHome,
  keyEnd,
  keyIns,
  keyDel,
  keyPgUp,
  keyPgDn,
  keyF1,
  keyF11 = keyF1 + 10,
  keyF12
};

// Modifiers, as xterm's parameter counts them (the parameter is 1 + their sum).
const int withShift = 1;
const int withAlt = 2;
const int withCtrl = 4;

// The two codes of key with these modifiers; false, and no codes, for no key (-1). A cursor key
// from the numeric keypad (not enhanced) gives 0 first where the grey one gives 224.
bool keyCodes(int key, int modifiers, bool enhanced, int codes[2]);

// The key of a Windows virtual-key code (VK_UP, VK_F1...), or -1 for none of them.
int keyOfVirtual(unsigned virtualKey);

// The control character of Backspace, Tab, Enter or Escape (8, 9, 13, 27), which the Windows
// console gives with the key, for an event that came without it (wine's console gives Escape
// so); 0 for any other key.
int characterOfVirtual(unsigned virtualKey);

// The character a console key event delivers, or 0 for none. A key's press gives its character
// (characterOfVirtual's where the event came without one); a release gives none, but for Alt's:
// a character typed as Alt and its code on the numeric keypad comes with Alt's release, and so
// does one that the console host pastes and the keyboard layout lacks.
unsigned long eventCharacter(bool down, unsigned virtualKey, unsigned long character);
