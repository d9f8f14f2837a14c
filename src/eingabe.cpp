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

// The two codes of key; modifier is xterm's parameter: 1 + (Shift 1, Alt 2, Ctrl 4). A key of
// no known kind (-1) gives no codes. A terminal does not tell the keypad's keys from the grey
// ones: the grey ones' codes.
void emit(int key, int modifier, int codes[2], int* count) {
  *count = keyCodes(key, modifier > 1 ? modifier - 1 : 0, true, codes) ? 2 : 0;
}

// An Escape that starts no sequence is the Escape key itself; the bytes after it are keys.
int loneEscape(int codes[2], int* count) {
  codes[0] = 27;
  *count = 1;
  return 1;
}

} // namespace

int keyFromEscape(const unsigned char* s, int n, int codes[2], int* count) {
  *count = 0;
  if (n < 2) {
    return 0;
  }
  if (s[1] == 'O') { // SS3: ESC O final
    if (n < 3) {
      return 0;
    }
    if (s[2] < 0x40 || s[2] > 0x7E) {
      return loneEscape(codes, count);
    }
    emit(keyOfFinal(s[2]), 1, codes, count);
    return 3;
  }
  if (s[1] != '[') { // Escape followed by an ordinary key
    return loneEscape(codes, count);
  }
  if (n < 3) {
    return 0;
  }
  if (s[2] == '[') { // Linux console F1 to F5: ESC [ [ A..E
    if (n < 4) {
      return 0;
    }
    if (s[3] < 'A' || s[3] > 'E') { // no key: the bytes as typed
      return loneEscape(codes, count);
    }
    emit(keyF1 + s[3] - 'A', 1, codes, count);
    return 4;
  }
  // CSI: parameters 0x30-0x3F, intermediates 0x20-0x2F, one final byte 0x40-0x7E.
  int params[2] = {0, 0};
  int param = 0;
  int i = 2;
  for (; i < n && s[i] >= 0x30 && s[i] <= 0x3F; ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      if (param < 2 && params[param] < 1000) {
        params[param] = params[param] * 10 + (s[i] - '0');
      }
    } else if (s[i] == ';') {
      ++param;
    }
  }
  for (; i < n && s[i] >= 0x20 && s[i] <= 0x2F; ++i) {
  }
  if (i == n) {
    return i < 64 ? 0 : i; // an endless parameter list is dropped
  }
  if (s[i] < 0x40 || s[i] > 0x7E) { // not a sequence after all
    return loneEscape(codes, count);
  }
  int final = s[i];
  int used = i + 1;
  int modifier = params[1];
  if (final == '~') {
    emit(keyOfNumber(params[0]), modifier, codes, count);
  } else if (final == 'Z') { // Shift+Tab
    codes[0] = 0;
    codes[1] = 15;
    *count = 2;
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

void store(const LineKeys* keys, LineEdit* ed, LineStep* step, unsigned char b) {
  if (ed->len < lineMax) {
    ed->text[ed->len++] = b;
    echoByte(keys, step, b);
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
  for (int k = n == 1 && keys->echoctl && isControl(first) && first != '\t' ? 2 : 1; k > 0; --k) {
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
  if (byte == lineQuiet) {
    codes[0] = 27; // nothing followed in time
    *count = 1;
    used = 1;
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

// A byte inside a key sequence of the line: cursor and function keys are dropped whole, a lone
// Escape clears the line, as the Windows console's line read does: no Escape byte is stored.
// Returns how many bytes go into rest, to be taken as typed.
int sequenceByte(const LineKeys* keys, LineEdit* ed, int byte, LineStep* step,
                 unsigned char* rest) {
  static_assert(sizeof ed->seq == 64, "the sequence rule's room");
  int codes[2];
  int count = 0;
  int back = escapeByte(ed->seq, &ed->seqLen, byte, codes, &count, rest);
  while (count == 1 && eraseLast(keys, ed, step)) {
  }
  return back < 0 ? 0 : back;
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
  } else {
    store(keys, ed, step, b);
  }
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
    if (kr->seqLen > 0 && kr->seq[0] == 27) {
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
  }
  if (byte == lineQuiet) {
    giveHeld(kr, step); // a letter among the bytes a pause gave back: nothing followed it
  }
}

int keyWait(const KeyRead* kr) {
  return kr->seqLen > 0 ? quietMs : kr->held != 0 ? 0 : -1;
}
