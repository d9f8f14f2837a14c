// An answer's line: the byte-order mark before a file's first, the file's units it tells, the
// lines of answers from a file or a pipe by one rule for both seams, and the line kept in its
// fixed field.
#pragma once

// Appends what still fits of piece (n bytes) to the field's text of *len bytes, at most
// size - 1, and terminates it; the rest of an overlong line is dropped.
void keepLine(char* field, int size, int* len, const char* piece, int n);

// The byte-order mark at the start of a file, told from its first n bytes: which, and its
// length in *len (0 for none); markMaybe while the bytes so far may still grow into one.
enum TextMark { markNone, markUtf8, markUtf16le, markUtf16be, markMaybe };
TextMark textMark(const unsigned char* s, int n, int* len);

// The units of a file, told by the byte-order mark at its start: after a UTF-16 mark two bytes
// make one code unit, else each byte is one; the mark itself is no unit.
struct TextUnits {
  bool told; // the mark is known
  TextMark mark;
  int len; // bytes looked at for the mark, or the first byte of a UTF-16 unit
  unsigned char bytes[3];
};
// Feeds the file's next byte, or -1 at its end: units[0..return) are the units it completed (a
// byte cut off at the end of a UTF-16 file is none).
int textUnits(TextUnits* t, int byte, int units[3]);

// Answers from a file or a pipe, as Windows reads a file in text mode. A line ends at LF, and
// the CRs right before it are dropped (a file written twice in text mode ends its lines in
// CR CR LF); a CR followed by anything else ends a line too (old Mac files). A NUL is dropped;
// Ctrl+Z ends the input. The file's units are told by its mark (TextUnits). A line's end is
// handed out at its first CR, so a pipe's writer need not send more before it is read.
struct AnswerReader {
  TextUnits units;
  int pending[4]; // units of the last byte still to go through the line rule
  int pendingLen;
  int pendingAt;
  bool afterCr;   // a line ended at a CR: the CRs after it wait for what follows them
  long long crs;  // those CRs: line ends unless an LF follows
  long long ends; // line ends to hand out
  int held;       // a unit to hand out after them, or 0
  bool ended;
};

const int answerNeed = -1;    // feed the file's next byte first
const int answerLineEnd = -2; // a line ends
const int answerEnded = -3;   // the input has ended

// What comes next: a unit of the line (a byte, or a UTF-16 code unit after such a mark),
// answerLineEnd, answerEnded, or answerNeed when the file's next byte must be fed first.
// Start from a reader of all zeros.
int answerNext(AnswerReader* r);
// Feeds the file's next byte, or -1 at its end; only when answerNext asked for it.
void answerByte(AnswerReader* r, int byte);

// The units kept of one answer's line, more than any field takes in any encoding; the rest of
// a longer line is read and dropped. The same on both seams, so a file reads the same on both.
const int answerRoom = 4096;

// Whether an answer's line of bytes (not after a UTF-16 mark) is UTF-8: after a UTF-8 mark, or
// where its bytes are UTF-8 (lineIsUtf8); else it is in the console's code page. *n: the bytes
// kept of it, at most answerRoom; cut: the line went on beyond them, and the character cut off
// there is dropped first (utf8Whole), so it does not make the line look like the code page.
bool answerIsUtf8(const unsigned char* s, int* n, bool cut, TextMark mark);
