// The POSIX key translation fed arbitrary bytes after an Escape.
#include "zeichen.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> s(size + 1);
  s[0] = 27;
  for (std::size_t i = 0; i < size; ++i) {
    s[i + 1] = data[i];
  }
  int n = static_cast<int>(s.size());
  int codes[2] = {-1, -1};
  int count = -1;
  int used = keyFromEscape(s.data(), n, codes, &count);
  if (used < 0 || used > n || count < 0 || count > 2 || (used == 0 && count != 0)) {
    std::abort();
  }
  for (int i = 0; i < count; ++i) {
    if (codes[i] < 0 || codes[i] > 255) {
      std::abort();
    }
  }
  if (count == 2 && codes[0] != 0 && codes[0] != 224) {
    std::abort(); // a two-code key starts with 0 or 224
  }
  return 0;
}
