// UTF-8 and the locale's codeset: decoding and encoding characters.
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

int utf8Decode(const unsigned char* s, int n, unsigned long* codePoint) {
  if (n < 1) {
    return 0;
  }
  unsigned char b = s[0];
  int len = b < 0x80             ? 1
            : (b & 0xE0) == 0xC0 ? 2
            : (b & 0xF0) == 0xE0 ? 3
            : (b & 0xF8) == 0xF0 ? 4
                                 : -1;
  if (len < 0 || b == 0xC0 || b == 0xC1 || b > 0xF4) {
    return -1;
  }
  if (n >= 2 && len > 2) { // overlong, surrogate or beyond Unicode already at the second byte
    unsigned char c = s[1];
    if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) ||
        (b == 0xF4 && c > 0x8F)) {
      return -1;
    }
  }
  unsigned long cp = len == 1 ? b : b & (0x7Fu >> len);
  for (int i = 1; i < len; ++i) {
    if (i >= n) {
      return 0;
    }
    if ((s[i] & 0xC0) != 0x80) {
      return -1;
    }
    cp = cp << 6 | (s[i] & 0x3Fu);
  }
  const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return -1; // overlong, beyond Unicode, or a surrogate
  }
  *codePoint = cp;
  return len;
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
