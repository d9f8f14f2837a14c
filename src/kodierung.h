// UTF-8 and the locale's codeset: decoding and encoding characters, whether a line is UTF-8,
// and a letter with its combining mark as one character.
#pragma once

// Whether a locale name such as "de_DE.UTF-8@euro" names the UTF-8 codeset, spelt in any of
// the ways the C library accepts ("utf8", "UTF-8").
bool codesetIsUtf8(const char* locale);

// Decodes the UTF-8 character at s (n bytes): returns its length and sets *codePoint; 0 when
// the bytes so far start a character but end too soon; -1 when s[0] starts none.
int utf8Decode(const unsigned char* s, int n, unsigned long* codePoint);
// The same for the terminal's encoding: UTF-8, else the C library's LC_CTYPE.
int charDecode(const unsigned char* s, int n, bool utf8, unsigned long* codePoint);
// Encodes a code point as UTF-8 into out (room for 4); returns the length.
int utf8Encode(unsigned long codePoint, char* out);

// Whether a line of a file without a mark is UTF-8: its bytes are valid UTF-8 and hold one of
// 0x80 or more. The German letters of code pages 850 and 437 are single bytes, never valid UTF-8.
bool lineIsUtf8(const unsigned char* s, int n);
// The length of the n bytes at s without the UTF-8 character begun at their end and cut off
// there: a line cut short at its room may end in one, and must not look like the code page.
int utf8Whole(const unsigned char* s, int n);

// The one character that a letter and a combining mark after it make, as macOS and PDFs hold
// umlauts (u and U+0308 make ü), among the letters of Latin-1; 0 when they make none.
unsigned long composed(unsigned long letter, unsigned long mark);
// Whether a combining mark after the letter may make one character of the two.
bool takesMark(unsigned long letter);
// Each letter and the combining mark after it made one (composed), in place in a line of n
// UTF-16 units; gives the new length.
int composeMarks(wchar_t* units, int n);
