// Code page 850, the German console's: its bytes and their code points, both ways.
#pragma once

// Unicode code point of a code page 850 byte.
unsigned long unicodeFromCp850(unsigned char byte);
// Code page 850 byte of a code point, or -1 if the code page cannot hold it.
int cp850FromUnicode(unsigned long codePoint);
