// UTF-8 and the codeset fed arbitrary bytes: a decoded character encodes back to exactly its
// bytes; dashes and capitals in a codeset change nothing.
#include "kodierung.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void utf8RoundTrip(const std::uint8_t* data, std::size_t size) {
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
}

// The bytes as a locale name, up to the first NUL; the same name with a dash after each byte of
// the codeset and with its letters capital is named the same.
void codeset(const std::uint8_t* data, std::size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.substr(0, name.find('\0'));
  std::string dashed;
  bool inCodeset = false;
  for (char c : name) {
    inCodeset = (inCodeset || c == '.') && c != '@';
    dashed += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (inCodeset) {
      dashed += '-';
    }
  }
  if (codesetIsUtf8(name.c_str()) != codesetIsUtf8(dashed.c_str())) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  utf8RoundTrip(data, size);
  codeset(data, size);
  return 0;
}
