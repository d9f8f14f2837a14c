// Keeping an answer's line in its fixed field, on both seams.
#include "zeile.h"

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
