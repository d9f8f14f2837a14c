// The stand-in's input: bytes from the terminal or a pipe, the answers rule's lines of a pipe or
// file, the key reader (_getch) and the line read (gets) over eingabe's key reader and editor,
// and a line stored in its field in code page 850.
#include "konsole-posix.h"
#include "konsole.h"

#include "codeseite.h"
#include "kodierung.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace standin {

Inputs input = {{}, {}, &input.term};

} // namespace standin

namespace {

using namespace standin;

// The key being read, and the codes of keys read, handed out one by one.
struct KeyReader {
  KeyRead read;
  KeyStep keys;
  int given;
};

KeyReader reader = {};

// The line being read. Never cleared whole: of a line's room only what the line used is touched.
struct LineReader {
  LineEdit ed;
  LineStep step;
};

LineReader lineReader;

// A pipe's lines get none of the terminal's editing keys.
const LineKeys pipeKeys = {-1, -1, -1, -1, true, false, false, false, false, false};

// Adds what the source holds to its bytes, waiting up to waitMs (-1: as long as it takes): 1,
// or 0 at the end of input or on an error, -1 if nothing came in time.
int fill(Input* in, int waitMs) {
  if (in->len == static_cast<int>(sizeof in->bytes)) {
    return 1; // full: a read of nothing would look like the end of input
  }
  std::size_t room = sizeof in->bytes - static_cast<std::size_t>(in->len);
  ssize_t n = -1;
  do {
    struct pollfd p = {in->fd, POLLIN, 0};
    int ready = waitMs < 0 ? 1 : poll(&p, 1, waitMs);
    if (ready == 0) {
      return -1;
    }
    n = ready > 0 ? read(in->fd, in->bytes + in->len, room) : -1;
  } while (n < 0 && errno == EINTR);
  in->len += n > 0 ? static_cast<int>(n) : 0;
  return n > 0 ? 1 : 0;
}

// Hands the first n bytes out and wipes the place they leave: they may be password keys.
void take(Input* in, int n) {
  std::memmove(in->bytes, in->bytes + n, static_cast<std::size_t>(in->len - n));
  in->len -= n;
  in->shownFrom = in->shownFrom > n ? in->shownFrom - n : 0;
  in->shownTo = in->shownTo > n ? in->shownTo - n : 0;
  kon::wipe(in->bytes + in->len, static_cast<std::size_t>(n));
}

const int noByte = -2; // the input ended

// The next byte from in as it came, waiting as fill does; lineQuiet if none came in time,
// noByte at the end of input.
int rawByte(Input* in, int waitMs) {
  while (in->len == 0) {
    int got = fill(in, waitMs);
    if (got <= 0) {
      return got < 0 ? lineQuiet : noByte;
    }
  }
  int b = in->bytes[0];
  take(in, 1);
  return b;
}

// The next line of a pipe's or file's answers into in->text, what the answers rule keeps of it
// (answerRoom units, the rest dropped); false once the input has ended. A line without a mark is
// UTF-8 when its bytes are (answerIsUtf8), else the console's code page: the terminal's
// encoding, or 850 on a UTF-8 terminal, as the stand-in plays a German console.
bool decodeLine(Input* in) {
  int units[answerRoom] = {};
  unsigned char raw[answerRoom] = {};
  int n = 0;
  bool cut = false;
  int got = 0;
  while ((got = answerNext(&in->answers)) != answerLineEnd && got != answerEnded) {
    if (got == answerNeed) {
      int b = rawByte(in, -1);
      answerByte(&in->answers, b == noByte ? -1 : b);
    } else if (n < answerRoom) {
      units[n] = got;
      raw[n++] = static_cast<unsigned char>(got);
    } else {
      cut = true;
    }
  }
  int most = n; // what the wipe below must reach
  TextMark mark = in->answers.units.mark;
  bool wide = mark == markUtf16le || mark == markUtf16be;
  bool asUtf8 = !wide && answerIsUtf8(raw, &n, cut, mark);
  int len = 0;
  if (asUtf8) {
    std::memcpy(in->text, raw, static_cast<std::size_t>(n));
    len = n;
  }
  for (int i = 0; i < n && !asUtf8;) {
    unsigned long cp = static_cast<unsigned long>(units[i]);
    int used = 1;
    if (!wide && terminal.utf8) {
      cp = unicodeFromCp850(raw[i]);
    } else if (!wide) {
      used = charDecode(raw + i, n - i, false, &cp);
      cp = used > 0 ? cp : 0xFFFD; // refused when the line is stored
      used = used > 0 ? used : 1;
    }
    len += utf8Encode(cp, reinterpret_cast<char*>(in->text) + len);
    i += used;
  }
  if (got == answerLineEnd) {
    in->text[len++] = '\r';
  }
  kon::wipe(units, static_cast<std::size_t>(most) * sizeof units[0]);
  kon::wipe(raw, static_cast<std::size_t>(most));
  in->textLen = len;
  in->textAt = 0;
  return len > 0;
}

// The next byte from in; lineQuiet if none came within waitMs, noByte at the end of input.
// From a pipe or file the answers rule's lines, each ended by one CR however the file ends it.
int nextByte(Input* in, int waitMs) {
  if (in->tty) {
    return rawByte(in, waitMs);
  }
  if (in->textAt == in->textLen && !decodeLine(in)) {
    return noByte;
  }
  int b = in->text[in->textAt];
  in->text[in->textAt++] = 0; // it may be a password key
  return b;
}

// Converts line text (UTF-8, else the locale's encoding) into the field, what fits of it in
// code page 850; a letter and a combining mark after it are the one letter. A character the
// code page cannot hold is never stored as some other one: one bell instead.
void storeLine(const unsigned char* text, int len, bool asUtf8, char* field, int size) {
  int count = 0;
  bool refused = false;
  field[0] = '\0';
  for (int i = 0; i < len;) {
    unsigned long cp = 0;
    int n = charDecode(text + i, len - i, asUtf8, &cp);
    i += n > 0 ? n : 1;
    unsigned long mark = 0;
    int m = n > 0 && i < len ? charDecode(text + i, len - i, asUtf8, &mark) : 0;
    if (m > 0 && composed(cp, mark) != 0) {
      cp = composed(cp, mark);
      i += m;
    }
    int c = n > 0 ? cp850FromUnicode(cp) : -1;
    const char b = static_cast<char>(c);
    if (c > 0) {
      keepLine(field, size, &count, &b, 1);
    } else {
      refused = true;
    }
  }
  if (refused) {
    toConsole("\a", 1);
  }
}

} // namespace

namespace standin {

void drain() {
  Input& term = input.term;
  while (term.tty && term.len < static_cast<int>(sizeof term.bytes) && fill(&term, 0) > 0) {
  }
}

int keysHeld() {
  return input.term.len;
}

void markShown(int before) {
  Input& term = input.term;
  term.shownFrom = term.shownTo > 0 ? term.shownFrom : before; // one range for both tools
  term.shownTo = term.len;
}

} // namespace standin

namespace kon {

void wipe(void* memory, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = 0;
  }
}

int _getch() {
  setUp();
  begin(key);
  while (reader.given == reader.keys.count) {
    int wait = keyWait(&reader.read);
    int b = nextByte(&input.term, wait);
    if (b == noByte && wait < 0) {
      endOfInput();
    }
    reader.given = 0;
    keyByte(&terminal.keys, &reader.read, b == noByte ? lineQuiet : b, &reader.keys);
    if (reader.read.seqLen == 0) {
      kon::wipe(reader.read.seq, sizeof reader.read.seq); // the bytes of a password key
    }
  }
  // Handed out once: the code of a password key is left nowhere here.
  int c = reader.keys.codes[reader.given];
  reader.keys.codes[reader.given++] = 0;
  return c;
}

void gets(char* field, int size) {
  setUp();
  begin(line);
  Input* lines = input.lines;
  const LineKeys* keys = lines->tty ? &terminal.keys : &pipeKeys;
  LineEdit& ed = lineReader.ed;
  LineStep& step = lineReader.step;
  ed.len = 0;
  ed.seqLen = 0;
  int most = 0; // the most bytes the line held: what erased bytes may still lie in
  do {
    bool shown = !lines->tty || (lines->shownFrom == 0 && lines->shownTo > 0);
    int b = nextByte(lines, ed.seqLen > 0 ? quietMs : -1);
    if (b == noByte && (lines->tty || ed.len == 0)) {
      endOfInput(); // a pipe's last line counts without its line break
    }
    lineByte(keys, &ed, b == noByte ? '\r' : b, &step);
    most = ed.len > most ? ed.len : most;
    if (!shown) {
      toTerminal(step.echo, static_cast<std::size_t>(step.echoLen));
    }
    if (step.end == inputEnded) {
      endOfInput();
    }
  } while (step.end == lineGoesOn);
  if (lines->tty) {
    lineClosed(); // the terminal showed the line's end
  }
  storeLine(ed.text, ed.len, lines->tty ? terminal.utf8 : true, field, size);
  kon::wipe(ed.text, static_cast<std::size_t>(most));
  kon::wipe(ed.seq, sizeof ed.seq);
}

} // namespace kon
