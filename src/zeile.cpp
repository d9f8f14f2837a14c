// An answer's line: the byte-order mark before a file's first, and the line kept in its fixed
// field.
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
