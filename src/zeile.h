// Keeping an answer's line in its fixed field, on both seams.
#pragma once

// Appends what still fits of piece (n bytes) to the field's text of *len bytes, at most
// size - 1, and terminates it; the rest of an overlong line is dropped.
void keepLine(char* field, int size, int* len, const char* piece, int n);
