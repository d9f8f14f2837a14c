// The POSIX key translation fed arbitrary bytes: escape sequences, and the key reader byte by
// byte: codes within the console's range, nothing left waiting after a pause, a pause
// while nothing waits changes no key, and bytes without Escape, erase or high bit come back as
// they were typed.
#include "eingabe.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// The codes of all keys in data (0xFF: a pause), then a pause; quietToo: a pause after every
// byte that leaves nothing waiting.
std::vector<int> readKeys(const LineKeys& keys, const std::uint8_t* data, std::size_t size,
                          bool quietToo) {
  KeyRead kr = {};
  KeyStep step = {};
  std::vector<int> codes;
  for (std::size_t i = 0; i <= size; ++i) {
    int b = i == size || data[i] == 0xFF ? lineQuiet : data[i];
    keyByte(&keys, &kr, b, &step);
    if (step.count < 0 || step.count > static_cast<int>(sizeof step.codes / sizeof step.codes[0]) ||
        kr.seqLen < 0 || kr.seqLen >= static_cast<int>(sizeof kr.seq)) {
      std::abort();
    }
    codes.insert(codes.end(), step.codes, step.codes + step.count);
    if (b == lineQuiet && keyWait(&kr) >= 0) {
      std::abort(); // a pause ends whatever was begun
    }
    if (quietToo && keyWait(&kr) < 0) {
      keyByte(&keys, &kr, lineQuiet, &step);
      if (step.count != 0) {
        std::abort(); // a pause gives nothing when nothing waits
      }
    }
  }
  for (int c : codes) {
    if (c < 0 || c > 255) {
      std::abort();
    }
  }
  return codes;
}

} // namespace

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
  LineKeys keys = {
      size > 0 && data[0] < 0x80 ? data[0] : 127, 21, 23, 4, true, false, false, true, true, true};
  std::vector<int> typed = readKeys(keys, data, size, false);
  if (readKeys(keys, data, size, true) != typed) {
    std::abort();
  }
  bool plain = true;
  for (std::size_t i = 0; i < size; ++i) {
    plain = plain && data[i] != 27 && data[i] < 0x80 && !erases(&keys, data[i]);
  }
  if (plain && typed != std::vector<int>(data, data + size)) {
    std::abort(); // ordinary keys are themselves
  }
  return 0;
}
