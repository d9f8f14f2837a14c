// The terminal's input, for the POSIX stand-in: key sequences, the key reader and the line
// editor, which share one rule for the bytes after an Escape.
#pragma once

// Translates the terminal key sequence at s (n bytes, begun with ESC or an 8-bit CSI or SS3,
// keyIntro) into the codes that the Windows console gives for the key: codes[0..*count).
// Returns the number of bytes used, or 0 when the bytes so far may still grow into a longer
// sequence. A cursor or function key gives two codes, a key of the numeric keypad in
// application mode its character (Enter 13); a sequence of no known key, or a mouse report, is
// used up with *count 0. No sequence after all: the introducer alone is used, the Escape key
// (*count 1, 27) or, 8-bit, nothing; the bytes after it are then taken as typed.
int keyFromEscape(const unsigned char* s, int n, int codes[2], int* count);

// The length of the introducer at s (n bytes): 2 for ESC [ and ESC O, 1 for the 8-bit CSI and
// SS3 (0x9B, 0x8F), 2 for those in UTF-8 (C2 9B, C2 8F); 0 for none. *csi: a CSI, else SS3.
int keyIntro(const unsigned char* s, int n, bool* csi);

// The terminal's editing keys and input settings, as our own line editor honours them. A key
// is -1 when it is disabled.
struct LineKeys {
  int erase; // beside DEL and Backspace, which always erase
  int kill;
  int wordErase;
  int eof;       // ends the input at the start of a line
  bool icrnl;    // CR ends a line
  bool inlcr;    // LF is taken as CR
  bool igncr;    // CR is dropped
  bool echoctl;  // control characters echo as ^X
  bool utf8;     // erase takes whole UTF-8 characters; else single bytes
  bool terminal; // false: a pipe or file, bytes taken as they come, no keys or sequences
};

const int lineMax = 4095; // bytes kept of one line while it is edited, as the kernel keeps
const int lineQuiet = -1; // fed instead of a byte when none came for a while
const int quietMs = 50;   // how long a sequence or character begun waits for its next byte

// Whether byte b erases the last character: DEL and Backspace always, and the terminal's erase
// key, at the line prompts and in the password alike.
bool erases(const LineKeys* keys, int b);

// One line being edited: its bytes in the terminal's encoding, and a key sequence begun. The
// text last: a short line touches no more memory than its start.
struct LineEdit {
  int len;
  int seqLen;
  unsigned char seq[64];
  unsigned char text[lineMax];
};

enum LineEnd { lineGoesOn, lineEnded, inputEnded };

// What one byte did: the echo for the screen, in the terminal's encoding, ^X for controls and
// backspace, blank, backspace for each column erased; end says how the read goes on.
struct LineStep {
  int echoLen;
  LineEnd end;
  char echo[6 * lineMax + 160]; // a whole line of ^X rubbed out, or a sequence taken as typed
};

// Feeds one byte (or lineQuiet) to the line: stores, erases, ends or ignores it. Cursor and
// function keys are taken whole and ignored, the keypad's in application mode are their
// characters; a lone Escape clears the line once a byte after it, or lineQuiet, shows that no
// sequence follows. A combining mark is erased with the letter before it. A UTF-8 character
// begun is echoed once it is whole or broken off.
void lineByte(const LineKeys* keys, LineEdit* ed, int byte, LineStep* step);

// One key being read: the bytes of a key sequence or of a character begun, and a letter held
// for a combining mark that may follow it.
struct KeyRead {
  unsigned char seq[64];
  int seqLen; // > 0: waits for its next byte, or lineQuiet (keyWait)
  unsigned long held;
};

// What one byte gave: the console's codes of the keys it completed, in order; a sequence that
// turns out to be none gives back the bytes typed, each a key.
struct KeyStep {
  int count;
  int codes[2 * 64 + 2];
};

// Feeds one byte (or lineQuiet) to the key being read, as the console's _getch would give it:
// a cursor or function key as two codes (0 or 224 first), a key of no known kind none, a lone
// Escape 27 once a byte after it or lineQuiet shows that no sequence follows, an erasing key 8,
// a character of the terminal's encoding its code page 850 byte, or 0 where it has none or was
// cut short. A letter followed by a combining mark is the one letter they make (composed): a
// letter that may take one is held for the next byte, or lineQuiet (keyWait).
void keyByte(const LineKeys* keys, KeyRead* kr, int byte, KeyStep* step);
// How long the key being read waits for its next byte before lineQuiet is fed: -1, as long as
// it takes, when nothing is begun; quietMs for a sequence or a character begun; 0 for a letter
// held: only a mark already in the input joins it (a paste brings both at once), so a typed
// letter's key is given at once, as on Windows.
int keyWait(const KeyRead* kr);
