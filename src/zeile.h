// An answer's line: the byte-order mark before a file's first, and the line kept in its fixed
// field.
#pragma once

// Appends what still fits of piece (n bytes) to the field's text of *len bytes, at most
// size - 1, and terminates it; the rest of an overlong line is dropped.
void keepLine(char* field, int size, int* len, const char* piece, int n);

// The byte-order mark at the start of a file, told from its first n bytes: which, and its
// length in *len (0 for none); markMaybe while the bytes so far may still grow into one.
enum TextMark { markNone, markUtf8, markUtf16le, markUtf16be, markMaybe };
TextMark textMark(const unsigned char* s, int n, int* len);
