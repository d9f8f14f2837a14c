// The POSIX stand-in's state and the calls between its rooms, in the order data flows: the
// terminal (konsole-posix-terminal.cpp: its modes, the endings, setting up and restoring), the
// input (-input.cpp: keys and lines), the output (-output.cpp) and programs (-programs.cpp).
// Each structure below is changed only by the room named beside it; setUp sets them all up,
// once, before any signal handler is installed, and restore gives the terminal back as found.
#pragma once

#include "eingabe.h"
#include "zeile.h"

#include <csignal>
#include <cstddef>

#include <termios.h>

namespace standin {

// found: for the tools, which may prompt themselves. quiet: keys typed ahead wait unseen
// (pause, survey, and after any program). key: one key at a time, Ctrl+C a key (_getch).
// line: as quiet, for our own line editor, Ctrl+C and Ctrl+Z signals (gets).
enum Mode { found, quiet, key, line };

// The terminal room's: the terminal the keys come from, as found and in our mode. The signal
// handlers read fd, tty and asFound, which are set before they are installed, and mode.
struct Terminal {
  bool ready; // set up
  int fd;
  bool tty;
  struct termios asFound;
  volatile sig_atomic_t mode;
  bool programRan; // the terminal may have been changed behind our back
  bool utf8;       // its encoding; other locales go through the C library
  LineKeys keys;   // its own editing keys, for our editor
};
extern Terminal terminal;

// The input room's: a source of bytes and what has been read from it but not yet handed out;
// the bytes last, so that a few keys touch no more memory than the start.
struct Input {
  int fd;
  bool tty;
  int len;
  int shownFrom; // bytes[shownFrom, shownTo) came while the terminal echoed them itself
  int shownTo;
  // From a pipe or file: its lines as the answers rule reads them (the same as on Windows),
  // each decoded into UTF-8 and ended by one CR, the console's Enter; handed out from text.
  AnswerReader answers;
  int textLen;
  int textAt;
  unsigned char text[4 * answerRoom + 1]; // each unit as UTF-8, and the CR
  unsigned char bytes[4096];
};

// The input room's: keys, from the terminal (or with none, standard input), and the lines.
struct Inputs {
  Input term;   // keys; lines too when stdin is the terminal
  Input piped;  // standard input beside a terminal
  Input* lines; // term or piped
};
extern Inputs input;

// The output room's: where the console's own output goes, and whether our last line is open.
struct Output {
  int console;
  bool lineOpen; // the screen's last line has text of ours but no line break yet
};
extern Output output;

// Terminal. Sets everything up once; every seam call starts with it.
void setUp();
// Sets our mode m for the next wait or program (see Mode).
void begin(int m);
// After a program ran: our mode anew, as it may have left the terminal in another.
void afterProgram();
[[noreturn]] void endOfInput();

// Input. Takes in the keys the terminal holds, so that they wait for our next read.
void drain();
// How many keys wait in our own buffer.
int keysHeld();
// The keys taken in since before came while the terminal echoed them itself (a program ran).
void markShown(int before);

// Output. Every byte to fd, going on after signals and short counts; false on an error.
bool writeAll(int fd, const char* bytes, std::size_t len);
// Bytes in the terminal's encoding straight to the console; false if they cannot be written.
bool toTerminal(const char* bytes, std::size_t len);
// Code page 850 text in the terminal's encoding to fd (1 or the console); false if not all of it
// could be written.
bool writeText(int fd, const char* text, std::size_t len);
void toConsole(const char* text, std::size_t len);
// The terminal showed the end of the line being read.
void lineClosed();
// The code page 850 byte b in the terminal's encoding, into out (MB_LEN_MAX); -1 if it has none.
int encodeChar(unsigned char b, char* out);
// One line of the program's own on standard error, on a line of its own: what failed, and the
// system's reason.
void sayFailed(const char* before, const char* program, const char* after, int error);
void notStarted(const char* program, int error);

} // namespace standin
