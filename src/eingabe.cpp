// The terminal's input, for the POSIX stand-in: key sequences, the key reader and the line
// editor, which share one rule for the bytes after an Escape.
#include "eingabe.h"

#include "codeseite.h"
#include "kodierung.h"
#include "tasten.h"

#include <climits>
#include <cstring>

namespace {

int keyOfFinal(int final) {
  switch (final) {
  case 'A': return keyUp;
  case 'B': return keyDown;
  case 'C': return keyRight;
  case 'D': return keyLeft;
  case 'H': return keyHome;
  case 'F': return keyEnd;
  case 'P': return keyF1;
  case 'Q': return keyF1 + 1;
  case 'R': return keyF1 + 2;
  case 'S': return keyF1 + 3;
  default: return -1;
  }
}

int keyOfNumber(int number) {
  switch (number) {
  case 1:
  case 7: return keyHome;
  case 2: return keyIns;
  case 3: return keyDel;
  case 4:
  case 8: return keyEnd;
  case 5: return keyPgUp;
  case 6: return keyPgDn;
  case 11:
  case 12:
  case 13:
  case 14:
  case 15: return keyF1 + number - 11;
  case 17:
  case 18:
  case 19:
  case 20:
  case 21: return keyF1 + 5 + number - 17;
  case 23: return keyF11;
  case 24: return keyF12;
  default: return -1;
  }
}

// The two codes of key; modifier is xterm's parameter: 1 + (Shift 1, Alt 2, Ctrl 4, Meta 8),
// Meta the Alt key where a terminal sends it so (iTerm2). A key of no known kind (-1) gives no
// codes. A terminal does not tell the keypad's keys from the grey ones: the grey ones' codes.
void emit(int key, int modifier, int codes[2], int* count) {
  int mods = modifier > 1 ? modifier - 1 : 0;
  mods = (mods & 8) != 0 ? (mods & 7) | withAlt : mods;
  *count = keyCodes(key, mods, true, codes) ? 2 : 0;
}

// An Escape that starts no sequence is the Escape key itself; the bytes after it are keys. An
// 8-bit introducer that starts none is a character without a key: nothing.
int noSequence(const unsigned char* s, int intro, int codes[2], int* count) {
  codes[0] = 27;
  *count = s[0] == 27 ? 1 : 0;
  return intro;
}

// The character of the numeric keypad in application mode (ESC O p is 0), 0 for none.
int keypadChar(int final) {
  const char* const finals = "pqrstuvwxyMjklmnoX";
  const char* const chars = "0123456789\r*+,-./=";
  for (int i = 0; finals[i] != '\0'; ++i) {
    if (finals[i] == final) {
      return static_cast<unsigned char>(chars[i]);
    }
  }
  return 0;
}

// rxvt's endings of a numbered key instead of ~: Shift, Ctrl, Shift+Ctrl, as xterm's modifier.
int rxvtModifier(int final) {
  return final == '$' ? 2 : final == '^' ? 5 : final == '@' ? 6 : 0;
}

} // namespace

int keyIntro(const unsigned char* s, int n, bool* csi) {
  *csi = true;
  if (n < 1) {
    return 0;
  }
  if (s[0] == 0x9B || s[0] == 0x8F) { // 8-bit CSI and SS3
    *csi = s[0] == 0x9B;
    return 1;
  }
  if (n < 2 || (s[0] != 27 && s[0] != 0xC2)) {
    return 0;
  }
  if (s[0] == 0xC2) { // the same as UTF-8
    *csi = s[1] == 0x9B;
    return s[1] == 0x9B || s[1] == 0x8F ? 2 : 0;
  }
  *csi = s[1] == '[';
  return s[1] == '[' || s[1] == 'O' ? 2 : 0;
}

int keyFromEscape(const unsigned char* s, int n, int codes[2], int* count) {
  *count = 0;
  if (n < 2 && (s[0] == 27 || s[0] == 0xC2)) {
    return 0;
  }
  bool csi = true;
  int at = keyIntro(s, n, &csi);
  if (at == 0) { // Escape followed by an ordinary key
    return noSequence(s, 1, codes, count);
  }
  if (n == at) {
    return 0;
  }
  if (csi && s[at] == '[') { // Linux console F1 to F5: ESC [ [ A..E
    if (n < at + 2) {
      return 0;
    }
    if (s[at + 1] < 'A' || s[at + 1] > 'E') { // no key: the bytes as typed
      return noSequence(s, s[0] == 27 ? 1 : at, codes, count);
    }
    emit(keyF1 + s[at + 1] - 'A', 1, codes, count);
    return at + 2;
  }
  // Parameters 0x30-0x3F, intermediates 0x20-0x2F, one final byte 0x40-0x7E; SS3 the same
  // (ESC O 2 P, ESC O 1;2 P: Shift+F1 on some terminals). rxvt ends a numbered key in $ too.
  int params[2] = {0, 0};
  int param = 0;
  int i = at;
  for (; i < n && s[i] >= 0x30 && s[i] <= 0x3F; ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      if (param < 2 && params[param] < 1000) {
        params[param] = params[param] * 10 + (s[i] - '0');
      }
    } else if (s[i] == ';') {
      ++param;
    }
  }
  bool numbered = csi && i > at && s[i - 1] >= '0' && s[i - 1] <= '9';
  for (; i < n && s[i] >= 0x20 && s[i] <= 0x2F && !(numbered && s[i] == '$'); ++i) {
  }
  if (i == n) {
    return i < 64 ? 0 : i; // an endless parameter list is dropped
  }
  if (s[i] < 0x40 || s[i] > 0x7E) {
    if (!(numbered && s[i] == '$')) { // not a sequence after all
      return noSequence(s, s[0] == 27 ? 1 : at, codes, count);
    }
  }
  int final = s[i];
  int used = i + 1;
  // The modifier is the last parameter of a key without a number (ESC [ 1 ; 5 A, ESC O 5 A).
  int modifier = param > 0 ? params[1] : csi ? 0 : params[0];
  if (csi && final == 'M' && i == at) { // a mouse report of the old kind: three bytes follow
    return n < used + 3 ? 0 : used + 3;
  }
  if (csi && (final == '~' || (numbered && rxvtModifier(final) != 0))) {
    emit(keyOfNumber(params[0]), final == '~' ? params[1] : rxvtModifier(final), codes, count);
  } else if (csi && final == 'Z') { // Shift+Tab
    codes[0] = 0;
    codes[1] = 15;
    *count = 2;
  } else if (final >= 'a' && final <= 'd') { // rxvt: Shift (CSI) or Ctrl (SS3) with an arrow
    emit(keyOfFinal(final - 'a' + 'A'), csi ? 2 : 5, codes, count);
  } else if (!csi && keypadChar(final) != 0) { // the keypad in application mode
    codes[0] = keypadChar(final);
    *count = 1;
  } else {
    emit(keyOfFinal(final), modifier, codes, count);
  }
  return used;
}

bool erases(const LineKeys* keys, int b) {
  return b == 8 || b == 127 || (b >= 0 && b == keys->erase);
}

namespace {

bool isControl(unsigned char b) {
  return b < 32 || b == 127;
}

// Letters, digits, the underscore and every non-ASCII byte: what word erase takes as a word.
bool wordByte(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' ||
         b >= 0x80;
}

void put(LineStep* step, const char* s, int n) {
  for (int i = 0; i < n && step->echoLen < static_cast<int>(sizeof step->echo); ++i) {
    step->echo[step->echoLen++] = s[i];
  }
}

void echoByte(const LineKeys* keys, LineStep* step, unsigned char b) {
  if (!keys->terminal) {
    return;
  }
  if (keys->echoctl && isControl(b) && b != '\t') {
    const char shown[2] = {'^', b == 127 ? '?' : static_cast<char>(b + '@')};
    put(step, shown, 2);
  } else {
    const char c = static_cast<char>(b);
    put(step, &c, 1);
  }
}

// The bytes of a UTF-8 character begun at the line's end: not echoed until it is whole, or
// broken off, so that the C2 of U+009B (a CSI) never reaches the screen.
int begun(const LineKeys* keys, const LineEdit* ed) {
  return keys->utf8 ? ed->len - utf8Whole(ed->text, ed->len) : 0;
}

// Echoes the bytes of a character begun, broken off: the byte after them is none of it.
void echoBegun(const LineKeys* keys, const LineEdit* ed, LineStep* step) {
  for (int i = ed->len - begun(keys, ed); i < ed->len; ++i) {
    echoByte(keys, step, ed->text[i]);
  }
}

void store(const LineKeys* keys, LineEdit* ed, LineStep* step, unsigned char b) {
  if (ed->len < lineMax) {
    int from = ed->len - begun(keys, ed);
    ed->text[ed->len++] = b;
    for (int to = ed->len - begun(keys, ed); from < to; ++from) {
      echoByte(keys, step, ed->text[from]);
    }
  }
}

// The length of the character that ends at text[end]: a whole UTF-8 character, else one byte;
// its code point in *cp where it is UTF-8.
int charBefore(const LineKeys* keys, const unsigned char* text, int end, unsigned long* cp) {
  *cp = 0;
  for (int n = 1; keys->utf8 && n <= 4 && n <= end; ++n) {
    const unsigned char* s = text + end - n;
    if ((s[0] & 0xC0) != 0x80) {
      return utf8Decode(s, n, cp) == n ? n : 1;
    }
  }
  return 1;
}

// The last character's length; a combining mark goes with the letter before it, which the
// terminal shows in one column with it.
int lastLen(const LineKeys* keys, const LineEdit* ed) {
  unsigned long cp = 0;
  int n = charBefore(keys, ed->text, ed->len, &cp);
  if (cp >= 0x300 && cp <= 0x36F && n < ed->len) {
    n += charBefore(keys, ed->text, ed->len - n, &cp);
  }
  return n;
}

bool eraseLast(const LineKeys* keys, LineEdit* ed, LineStep* step) {
  if (ed->len == 0) {
    return false;
  }
  int n = lastLen(keys, ed);
  unsigned char first = ed->text[ed->len - n];
  int columns = n == 1 && keys->echoctl && isControl(first) && first != '\t' ? 2 : 1;
  for (int k = begun(keys, ed) > 0 ? 0 : columns; k > 0; --k) { // a byte not shown: no column
    put(step, "\b \b", 3);
  }
  ed->len -= n;
  return true;
}

// The bytes of seq after the first used go into rest, to be taken as typed, and seq starts
// anew. Returns how many went.
int restOf(unsigned char* seq, int* seqLen, int used, unsigned char* rest) {
  int restLen = *seqLen - used;
  std::memcpy(rest, seq + used, static_cast<std::size_t>(restLen));
  *seqLen = 0;
  return restLen;
}

// The bytes one step still has to feed, in order: the first is taken out.
int takeFirst(int* work, int* n) {
  int b = work[0];
  --*n;
  std::memmove(work, work + 1, static_cast<std::size_t>(*n) * sizeof work[0]);
  return b;
}

// The bytes a sequence or character gave back go before those still waiting, as far as room
// holds them (never more than a sequence comes back); none for back <= 0.
void giveBack(int* work, int* n, int room, const unsigned char* rest, int back) {
  back = back > 0 && *n + back <= room ? back : 0;
  std::memmove(work + back, work, static_cast<std::size_t>(*n) * sizeof work[0]);
  for (int i = 0; i < back; ++i) {
    work[i] = rest[i];
  }
  *n += back;
}

// The one rule for a byte after an Escape, for keys and lines alike: the sequence grows (-1),
// or is complete: a key (count 2), a key of no known kind (count 0), or no sequence after all,
// the Escape then a key of its own (count 1). Gives how many bytes after the Escape go back
// into rest, to be taken as typed.
int escapeByte(unsigned char* seq, int* seqLen, int byte, int codes[2], int* count,
               unsigned char* rest) {
  int used = 0;
  *count = 0;
  bool csi = true;
  if (byte == lineQuiet && seq[0] == 27) {
    codes[0] = 27; // nothing followed in time
    *count = 1;
    used = 1;
  } else if (byte == lineQuiet) {
    used = keyIntro(seq, *seqLen, &csi); // an 8-bit introducer alone: nothing
  } else {
    seq[(*seqLen)++] = static_cast<unsigned char>(byte);
    used = keyFromEscape(seq, *seqLen, codes, count);
    if (used == 0 && *seqLen < 64) {
      return -1;
    }
    if (used == 0) {
      used = *seqLen; // longer than any key: dropped
    }
  }
  return restOf(seq, seqLen, used, rest);
}

// Whether b begins a key sequence with the 8-bit CSI or SS3: the byte alone where it starts a
// character and is that control (Latin-1), or in UTF-8 where it starts none; or, in UTF-8,
// with the C2 before it (U+009B), which is taken back out of the line. The sequence then has it.
bool introducer(const LineKeys* keys, LineEdit* ed, unsigned char b) {
  if (b != 0x9B && b != 0x8F) {
    return false;
  }
  unsigned long cp = 0;
  bool alone = keys->utf8 ? utf8Whole(ed->text, ed->len) == ed->len
                          : charDecode(&b, 1, false, &cp) == 1 && cp == b;
  bool afterC2 = keys->utf8 && ed->len > 0 && ed->text[ed->len - 1] == 0xC2 &&
                 utf8Whole(ed->text, ed->len) == ed->len - 1;
  if (!alone && !afterC2) {
    return false;
  }
  ed->seqLen = 0;
  if (afterC2) {
    ed->seq[ed->seqLen++] = ed->text[--ed->len];
  }
  ed->seq[ed->seqLen++] = b;
  return true;
}

void plainByte(const LineKeys* keys, LineEdit* ed, int byte, LineStep* step) {
  if (byte == lineQuiet) {
    return;
  }
  unsigned char b = static_cast<unsigned char>(byte);
  if (b == '\r') {
    if (keys->igncr) {
      return;
    }
    b = keys->icrnl ? '\n' : b;
  } else if (b == '\n' && keys->inlcr) {
    b = '\r';
  }
  bool editing = keys->terminal;
  if (b == '\n') {
    if (editing) {
      echoBegun(keys, ed, step);
      put(step, "\n", 1);
    }
    step->end = lineEnded;
  } else if (editing && b == keys->eof) {
    step->end = ed->len == 0 ? inputEnded : lineGoesOn; // mid-line it pushes nothing more
  } else if (editing && erases(keys, b)) {
    eraseLast(keys, ed, step);
  } else if (editing && b == keys->kill) {
    while (eraseLast(keys, ed, step)) {
    }
  } else if (editing && b == keys->wordErase) {
    // Blanks and marks first, then the word before them, as the kernel erases.
    while (ed->len > 0 && !wordByte(ed->text[ed->len - 1])) {
      eraseLast(keys, ed, step);
    }
    while (ed->len > 0 && wordByte(ed->text[ed->len - 1])) {
      eraseLast(keys, ed, step);
    }
  } else if (editing && b == 27) {
    ed->seq[0] = b;
    ed->seqLen = 1;
  } else if (editing && introducer(keys, ed, b)) {
    return; // an 8-bit CSI or SS3 begins a sequence
  } else {
    store(keys, ed, step, b);
  }
}

// A byte inside a key sequence of the line: cursor and function keys are dropped whole, a lone
// Escape clears the line, as the Windows console's line read does: no Escape byte is stored.
// Returns how many bytes go into rest, to be taken as typed.
int sequenceByte(const LineKeys* keys, LineEdit* ed, int byte, LineStep* step,
                 unsigned char* rest) {
  static_assert(sizeof ed->seq == 64, "the sequence rule's room");
  int codes[2];
  int count = 0;
  int back = escapeByte(ed->seq, &ed->seqLen, byte, codes, &count, rest);
  while (count == 1 && codes[0] == 27 && eraseLast(keys, ed, step)) {
  }
  if (count == 1 && codes[0] != 27) {
    plainByte(keys, ed, codes[0], step); // a key of the keypad: its character
  }
  return back < 0 ? 0 : back;
}

} // namespace

void lineByte(const LineKeys* keys, LineEdit* ed, int byte, LineStep* step) {
  step->echoLen = 0;
  step->end = lineGoesOn;
  // The byte, and the bytes a lone Escape gives back, in order: never more than a sequence.
  int work[sizeof ed->seq + 1] = {byte};
  int n = 1;
  while (n > 0 && step->end == lineGoesOn) {
    int b = takeFirst(work, &n);
    if (ed->seqLen == 0) {
      plainByte(keys, ed, b, step);
      continue;
    }
    unsigned char rest[sizeof ed->seq];
    int back = sequenceByte(keys, ed, b, step, rest);
    giveBack(work, &n, static_cast<int>(sizeof work / sizeof work[0]), rest, back);
    if (n == 0 && byte == lineQuiet && ed->seqLen > 0 && step->end == lineGoesOn) {
      work[n++] = lineQuiet; // a sequence begun among the bytes a pause gave back ends too
    }
  }
}

namespace {

void give(KeyStep* step, int code) {
  if (step->count < static_cast<int>(sizeof step->codes / sizeof step->codes[0])) {
    step->codes[step->count++] = code;
  }
}

// The letter held for a mark, given alone: nothing that may join it followed.
void giveHeld(KeyRead* kr, KeyStep* step) {
  if (kr->held != 0) {
    give(step, static_cast<int>(kr->held));
    kr->held = 0;
  }
}

// A whole character: a letter that a combining mark may follow is held for the next byte (as
// pasted from macOS or a PDF, ü comes as u and U+0308), and the mark makes one letter of the
// two; any other character gives the letter held first, then its own code page 850 byte, or 0
// where it has none.
void giveChar(KeyRead* kr, unsigned long cp, KeyStep* step) {
  unsigned long both = kr->held != 0 ? composed(kr->held, cp) : 0;
  kr->held = both != 0 ? 0 : kr->held;
  cp = both != 0 ? both : cp;
  giveHeld(kr, step);
  if (takesMark(cp)) {
    kr->held = cp;
    return;
  }
  int c = cp850FromUnicode(cp);
  give(step, c < 0 ? 0 : c);
}

// A byte of a character of the terminal's encoding begun: the character once whole (giveChar);
// 0 for one cut short (whole), or for a byte that starts none (alone, the bytes after it given
// back). Returns how many bytes go into rest.
int charByte(const LineKeys* keys, KeyRead* kr, int byte, KeyStep* step, unsigned char* rest) {
  if (byte == lineQuiet) {
    kr->seqLen = 0;
    giveHeld(kr, step);
    give(step, 0);
    return 0;
  }
  kr->seq[kr->seqLen++] = static_cast<unsigned char>(byte);
  unsigned long cp = 0;
  int n = charDecode(kr->seq, kr->seqLen, keys->utf8, &cp);
  if (n == 0 && kr->seqLen < MB_LEN_MAX) {
    return -1;
  }
  bool c1 = n > 0 ? n == kr->seqLen && (cp == 0x9B || cp == 0x8F)
                  : n < 0 && keys->utf8 && kr->seqLen == 1 && (byte == 0x9B || byte == 0x8F);
  if (c1) {
    giveHeld(kr, step);
    return -1; // the 8-bit CSI or SS3: a key sequence begins, its introducer in seq
  }
  int used = n > 0 ? n : n < 0 ? 1 : kr->seqLen;
  if (n > 0) {
    giveChar(kr, cp, step);
  } else {
    giveHeld(kr, step);
    give(step, 0);
  }
  return restOf(kr->seq, &kr->seqLen, used, rest);
}

} // namespace

void keyByte(const LineKeys* keys, KeyRead* kr, int byte, KeyStep* step) {
  static_assert(sizeof kr->seq == 64 && MB_LEN_MAX <= 64, "the sequence rule's room");
  step->count = 0;
  // The byte, and the bytes a sequence or character gives back, in order.
  int work[sizeof kr->seq + 1] = {byte};
  int n = 1;
  while (n > 0) {
    int b = takeFirst(work, &n);
    unsigned char rest[sizeof kr->seq];
    int back = 0;
    if (kr->seqLen == 0 && b < 0x80) {
      giveHeld(kr, step); // no mark can follow: an ASCII byte, a pause
    }
    bool csi = true;
    if (kr->seqLen > 0 && (kr->seq[0] == 27 || keyIntro(kr->seq, kr->seqLen, &csi) > 0)) {
      int codes[2];
      int count = 0;
      back = escapeByte(kr->seq, &kr->seqLen, b, codes, &count, rest);
      for (int i = 0; i < count; ++i) {
        give(step, codes[i]);
      }
    } else if (kr->seqLen > 0 || b >= 0x80) {
      back = charByte(keys, kr, b, step, rest);
    } else if (b == 27) {
      kr->seq[0] = 27;
      kr->seqLen = 1;
    } else if (erases(keys, b)) {
      give(step, 8);
    } else if (b != lineQuiet) {
      giveChar(kr, static_cast<unsigned long>(b), step);
    }
    giveBack(work, &n, static_cast<int>(sizeof work / sizeof work[0]), rest, back);
    if (n == 0 && byte == lineQuiet && kr->seqLen > 0) {
      work[n++] = lineQuiet; // a sequence begun among the bytes a pause gave back ends too
    }
  }
  if (byte == lineQuiet) {
    giveHeld(kr, step); // a letter among the bytes a pause gave back: nothing followed it
  }
}

int keyWait(const KeyRead* kr) {
  return kr->seqLen > 0 ? quietMs : kr->held != 0 ? 0 : -1;
}
