// The answers rule fed arbitrary files, byte by byte as it asks for them: it reads every byte
// up to the input's end or Ctrl+Z and then asks for none; a file without a mark keeps exactly
// its bytes up to the first Ctrl+Z, less CR, LF and NUL, in order; no line's unit is a CR, LF,
// NUL or Ctrl+Z, after any mark.
#include "zeile.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AnswerReader r;
  r = {};
  std::size_t at = 0;
  std::vector<int> kept;
  for (int u = answerNext(&r); u != answerEnded; u = answerNext(&r)) {
    if (u == answerNeed) {
      if (at > size) {
        std::abort(); // asked again after the end
      }
      answerByte(&r, at < size ? data[at] : -1);
      ++at;
    } else if (u != answerLineEnd) {
      if (u == '\r' || u == '\n' || u == 0 || u == 0x1A || u < 0 || u > 0xFFFF) {
        std::abort();
      }
      kept.push_back(u);
    }
  }
  bool marked = r.units.mark != markNone;
  std::vector<int> want;
  std::size_t end = 0;
  for (; end < size && data[end] != 0x1A; ++end) {
    if (data[end] != '\r' && data[end] != '\n' && data[end] != 0) {
      want.push_back(data[end]);
    }
  }
  if (!marked && (kept != want || at != (end < size ? end + 1 : size + 1))) {
    std::abort(); // not the file's bytes, or read past Ctrl+Z, or not to its end
  }
  return 0;
}
