// UTF-8 and the codeset fed arbitrary bytes: a decoded character encodes back to exactly its
// bytes; valid UTF-8 cut anywhere keeps whole characters only; dashes and capitals in a codeset
// change nothing.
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

// Valid UTF-8 cut after any byte: what utf8Whole keeps is whole characters, at most the three
// bytes of one cut off, and the uncut line is kept whole.
void cutLine(const std::uint8_t* data, std::size_t size) {
  int n = static_cast<int>(size < 64 ? size : 64);
  unsigned long cp = 0;
  for (int i = 0; i < n;) {
    int len = utf8Decode(data + i, n - i, &cp);
    if (len <= 0) {
      return; // not valid UTF-8 as a whole
    }
    i += len;
  }
  if (utf8Whole(data, n) != n) {
    std::abort();
  }
  for (int cut = 0; cut <= n; ++cut) {
    int kept = utf8Whole(data, cut);
    if (kept > cut || kept < cut - 3) {
      std::abort();
    }
    for (int i = 0; i < kept;) {
      int len = utf8Decode(data + i, kept - i, &cp);
      if (len <= 0) {
        std::abort();
      }
      i += len;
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
  cutLine(data, size);
  codeset(data, size);
  return 0;
}
