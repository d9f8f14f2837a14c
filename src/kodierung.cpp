// UTF-8 and the locale's codeset: decoding and encoding characters, whether a line is UTF-8,
// and a letter with its combining mark as one character.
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

bool lineIsUtf8(const unsigned char* s, int n) {
  bool high = false;
  for (int i = 0; i < n;) {
    unsigned long cp = 0;
    int len = utf8Decode(s + i, n - i, &cp);
    if (len <= 0) {
      return false;
    }
    high = high || len > 1;
    i += len;
  }
  return high;
}

namespace {

// The letters of Latin-1 that a letter and a combining mark make, for each mark: the letters
// it goes with and the letters they make, in the same order.
const struct {
  unsigned long mark;
  const char* letters;
  unsigned char made[12];
} markedLetters[] = {
    {0x300, "AEIOUaeiou", {0xC0, 0xC8, 0xCC, 0xD2, 0xD9, 0xE0, 0xE8, 0xEC, 0xF2, 0xF9}},
    {0x301,
     "AEIOUYaeiouy",
     {0xC1, 0xC9, 0xCD, 0xD3, 0xDA, 0xDD, 0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xFD}},
    {0x302, "AEIOUaeiou", {0xC2, 0xCA, 0xCE, 0xD4, 0xDB, 0xE2, 0xEA, 0xEE, 0xF4, 0xFB}},
    {0x303, "ANOano", {0xC3, 0xD1, 0xD5, 0xE3, 0xF1, 0xF5}},
    {0x308, "AEIOUaeiouy", {0xC4, 0xCB, 0xCF, 0xD6, 0xDC, 0xE4, 0xEB, 0xEF, 0xF6, 0xFC, 0xFF}},
    {0x30A, "Aa", {0xC5, 0xE5}},
    {0x327, "Cc", {0xC7, 0xE7}},
};

} // namespace

unsigned long composed(unsigned long letter, unsigned long mark) {
  for (const auto& m : markedLetters) {
    const char* at = m.mark == mark && letter > 0 && letter < 0x80
                         ? std::strchr(m.letters, static_cast<int>(letter))
                         : nullptr;
    if (at != nullptr) {
      return m.made[at - m.letters];
    }
  }
  return 0;
}

bool takesMark(unsigned long letter) {
  for (const auto& m : markedLetters) {
    if (composed(letter, m.mark) != 0) {
      return true;
    }
  }
  return false;
}
