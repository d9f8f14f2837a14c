// An answer's line: the byte-order mark before a file's first, the file's units it tells, the
// lines of answers from a file or a pipe by one rule for both seams, and the line kept in its
// fixed field.
#include "zeile.h"

#include "kodierung.h"

#include <cstring>

void keepLine(char* field, int size, int* len, const char* piece, int n) {
  int room = size - 1 - *len;
  int kept = n < room ? n : room;
  if (kept > 0) {
    std::memcpy(field + *len, piece, static_cast<std::size_t>(kept));
    *len += kept;
  }
  field[*len] = '\0';
}

TextMark textMark(const unsigned char* s, int n, int* len) {
  const unsigned char utf8[] = {0xEF, 0xBB, 0xBF};
  const unsigned char le[] = {0xFF, 0xFE};
  const unsigned char be[] = {0xFE, 0xFF};
  const struct {
    const unsigned char* bytes;
    int len;
    TextMark mark;
  } marks[] = {{utf8, 3, markUtf8}, {le, 2, markUtf16le}, {be, 2, markUtf16be}};
  *len = 0;
  for (const auto& m : marks) {
    int k = n < m.len ? n : m.len;
    if (std::memcmp(s, m.bytes, static_cast<std::size_t>(k)) == 0) {
      *len = k == m.len ? m.len : 0;
      return k == m.len ? m.mark : markMaybe;
    }
  }
  return markNone;
}

int textUnits(TextUnits* t, int byte, int units[3]) {
  int n = 0;
  if (!t->told) {
    if (byte >= 0) {
      t->bytes[t->len++] = static_cast<unsigned char>(byte);
    }
    int markLen = 0;
    TextMark mark = textMark(t->bytes, t->len, &markLen);
    if (mark == markMaybe && byte >= 0) {
      return 0;
    }
    t->told = true;
    t->mark = mark == markMaybe ? markNone : mark;
    // A mark is whole or none: the bytes looked at beyond it are a file's first bytes.
    for (int i = markLen; i < t->len; ++i) {
      units[n++] = t->bytes[i];
    }
    t->len = 0;
    return n;
  }
  if (byte < 0) {
    t->len = 0;
    return 0;
  }
  if (t->mark != markUtf16le && t->mark != markUtf16be) {
    units[0] = byte;
    return 1;
  }
  if (t->len == 0) {
    t->bytes[0] = static_cast<unsigned char>(byte);
    t->len = 1;
    return 0;
  }
  t->len = 0;
  units[0] = t->mark == markUtf16le ? t->bytes[0] | byte << 8 : t->bytes[0] << 8 | byte;
  return 1;
}

namespace {

void lineRule(AnswerReader* r, int unit) {
  if (r->ended) {
    return;
  }
  if (unit == answerEnded || unit == 0x1A) {
    r->ends += r->crs;
    r->crs = 0;
    r->ended = true;
  } else if (unit == '\r') {
    if (r->afterCr) {
      ++r->crs;
    } else {
      ++r->ends;
    }
    r->afterCr = true;
  } else if (unit == '\n') {
    r->ends += r->afterCr ? 0 : 1;
    r->crs = 0;
    r->afterCr = false;
  } else if (unit != 0) {
    r->ends += r->crs;
    r->crs = 0;
    r->afterCr = false;
    r->held = unit;
  }
}

} // namespace

int answerNext(AnswerReader* r) {
  for (;;) {
    if (r->ends > 0) {
      --r->ends;
      return answerLineEnd;
    }
    if (r->held != 0) {
      int unit = r->held;
      r->held = 0;
      return unit;
    }
    if (r->ended) {
      return answerEnded;
    }
    if (r->pendingAt == r->pendingLen) {
      return answerNeed;
    }
    lineRule(r, r->pending[r->pendingAt++]);
  }
}

void answerByte(AnswerReader* r, int byte) {
  r->pendingLen = textUnits(&r->units, byte, r->pending);
  r->pendingAt = 0;
  if (byte < 0) {
    r->pending[r->pendingLen++] = answerEnded;
  }
}

bool answerIsUtf8(const unsigned char* s, int* n, bool cut, TextMark mark) {
  *n = cut ? utf8Whole(s, *n) : *n;
  return mark == markUtf8 || lineIsUtf8(s, *n);
}
