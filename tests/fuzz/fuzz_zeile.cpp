// An answer's line fed arbitrary bytes: a byte-order mark told from the first bytes stays the
// same as more bytes come; keepLine, fed pieces into a field of arbitrary size, holds the start
// of the pieces joined, as much as fits, terminated, and writes nothing past the field.
#include "zeile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void marks(const std::uint8_t* data, std::size_t size) {
  int n = static_cast<int>(size < 8 ? size : 8);
  int whole = -1;
  TextMark mark = textMark(data, n, &whole);
  for (int k = 0; k <= n; ++k) {
    int len = -1;
    TextMark early = textMark(data, k, &len);
    bool wait = early == markMaybe;
    if (len < 0 || len > k || (wait && len != 0) || (!wait && early != mark) ||
        (!wait && len != whole) || (wait && k >= 3)) {
      std::abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  marks(data, size);
  if (size == 0) {
    return 0;
  }
  int fieldSize = 1 + data[0] % 64;
  std::vector<char> field(static_cast<std::size_t>(fieldSize) + 16, '#'); // '#': beyond the field
  std::string joined;
  int len = 0;
  // The bytes after the first, cut into pieces at each 0xFF.
  std::size_t start = 1;
  for (std::size_t i = 1; i <= size; ++i) {
    if (i < size && data[i] != 0xFF) {
      continue;
    }
    const char* piece = reinterpret_cast<const char*>(data + start);
    int n = static_cast<int>(i - start);
    keepLine(field.data(), fieldSize, &len, piece, n);
    joined.append(piece, static_cast<std::size_t>(n));
    start = i + 1;
    std::size_t want = joined.size() < static_cast<std::size_t>(fieldSize - 1)
                           ? joined.size()
                           : static_cast<std::size_t>(fieldSize - 1);
    if (len != static_cast<int>(want) || field[static_cast<std::size_t>(len)] != '\0' ||
        std::memcmp(field.data(), joined.data(), want) != 0) {
      std::abort();
    }
  }
  for (std::size_t i = static_cast<std::size_t>(fieldSize); i < field.size(); ++i) {
    if (field[i] != '#') {
      std::abort();
    }
  }
  return 0;
}
