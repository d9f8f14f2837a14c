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
