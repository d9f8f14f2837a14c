// Pure text helpers of the platform seams: code page 850, terminal key sequences and the
// Windows command-line quoting. No system calls, so they are tested and fuzzed anywhere.
#pragma once

// Unicode code point of a code page 850 byte.
unsigned long unicodeFromCp850(unsigned char byte);
// Code page 850 byte of a code point, or -1 if the code page cannot hold it.
int cp850FromUnicode(unsigned long codePoint);

// Translates the terminal key sequence at s (n bytes, s[0] is ESC) into the codes that the
// Windows console gives for the key: codes[0..*count). Returns the number of bytes used, or 0
// when the bytes so far may still grow into a longer sequence. A sequence of no known key is
// used up with *count 0.
int keyFromEscape(const unsigned char* s, int n, int codes[2], int* count);

// Appends arg to the command line at out (capacity size, always terminated) so that the
// Microsoft C runtime's argument parser gives it back unchanged; a switch (/name:value) gets
// its value quoted after the colon. Returns false if it did not fit.
bool quoteArg(const char* arg, char* out, int size);

// Whether a locale name such as "de_DE.UTF-8@euro" names the UTF-8 codeset, spelt in any of
// the ways the C library accepts ("utf8", "UTF-8").
bool codesetIsUtf8(const char* locale);

// Decodes the UTF-8 character at s (n bytes): returns its length and sets *codePoint; 0 when
// the bytes so far start a character but end too soon; -1 when s[0] starts none.
int utf8Decode(const unsigned char* s, int n, unsigned long* codePoint);
// Encodes a code point as UTF-8 into out (room for 4); returns the length.
int utf8Encode(unsigned long codePoint, char* out);
