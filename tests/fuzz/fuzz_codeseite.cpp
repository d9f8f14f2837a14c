// Code page 850 fed arbitrary bytes and code points: every byte comes back from its code point,
// and a code point the code page holds comes back from its byte.
#include "codeseite.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (cp850FromUnicode(unicodeFromCp850(data[i])) != data[i]) {
      std::abort();
    }
  }
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    unsigned long cp = data[i] | static_cast<unsigned long>(data[i + 1]) << 8 |
                       static_cast<unsigned long>(data[i + 2] & 0x1F) << 16;
    int b = cp850FromUnicode(cp);
    if (b < -1 || b > 255 || (b >= 0 && unicodeFromCp850(static_cast<unsigned char>(b)) != cp)) {
      std::abort();
    }
  }
  return 0;
}
