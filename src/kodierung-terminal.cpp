// The stand-in's terminal: the locale's codeset, a character in it, and UTF-8 written out. A
// file of its own in the room, so that the Windows program, which calls none of it, links none.
#include "kodierung.h"

#include <cstring>
#include <cwchar>

bool codesetIsUtf8(const char* locale) {
  const char* dot = std::strchr(locale, '.');
  if (dot == nullptr) {
    return false;
  }
  char codeset[16] = "";
  std::size_t k = 0;
  for (const char* p = dot + 1; *p != '\0' && *p != '@'; ++p) {
    if (*p == '-') {
      continue;
    }
    if (k + 1 == sizeof codeset) {
      return false; // longer than any spelling of UTF-8
    }
    char c = *p;
    codeset[k++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  codeset[k] = '\0';
  return std::strcmp(codeset, "utf8") == 0;
}

int charDecode(const unsigned char* s, int n, bool utf8, unsigned long* codePoint) {
  if (utf8) {
    return utf8Decode(s, n, codePoint);
  }
  wchar_t wc = 0;
  std::mbstate_t state = {};
  std::size_t r =
      std::mbrtowc(&wc, reinterpret_cast<const char*>(s), static_cast<std::size_t>(n), &state);
  if (r > static_cast<std::size_t>(n)) { // (size_t)-2 may still be completed, (size_t)-1 is none
    return r == static_cast<std::size_t>(-2) ? 0 : -1;
  }
  *codePoint = static_cast<std::wint_t>(wc);
  return r == 0 ? 1 : static_cast<int>(r);
}

int utf8Encode(unsigned long codePoint, char* out) {
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  int len = codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
  const unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (int i = len - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
    codePoint >>= 6;
  }
  out[0] = static_cast<char>(lead[len] | codePoint);
  return len;
}
