// UTF-8 decoded, whether a line is UTF-8, and a letter with its combining mark as one
// character: what both seams call (the terminal's codeset is in kodierung-terminal.cpp).
#include "kodierung.h"

#include <cstring>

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

int utf8Whole(const unsigned char* s, int n) {
  for (int back = 1; back <= 3 && back <= n; ++back) {
    if ((s[n - back] & 0xC0) != 0x80) {
      unsigned long cp = 0;
      return utf8Decode(s + n - back, back, &cp) == 0 ? n - back : n;
    }
  }
  return n;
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

int composeMarks(wchar_t* units, int n) {
  int out = 0;
  for (int i = 0; i < n; ++i) {
    unsigned long both = i + 1 < n ? composed(static_cast<unsigned long>(units[i]),
                                              static_cast<unsigned long>(units[i + 1]))
                                   : 0;
    units[out++] = both != 0 ? static_cast<wchar_t>(both) : units[i];
    i += both != 0 ? 1 : 0;
  }
  return out;
}
