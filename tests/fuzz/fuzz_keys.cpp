// The POSIX key translation fed arbitrary bytes: escape sequences, and the UTF-8 decoding of
// character keys (a decoded character encodes back to exactly its bytes).
#include "zeichen.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  unsigned long cp = 0;
  int len = utf8Decode(data, static_cast<int>(size), &cp);
  if (len < -1 || len > 4 || len > static_cast<int>(size)) {
    std::abort();
  }
  if (len > 0) {
    char again[4];
    if (cp > 0x10FFFF || utf8Encode(cp, again) != len ||
        std::memcmp(again, data, static_cast<std::size_t>(len)) != 0) {
      std::abort();
    }
  }
  return 0;
}
