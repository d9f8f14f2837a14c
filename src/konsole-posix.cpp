// POSIX stand-in for the Windows console: the dialogue behaves here as it does on Windows.
// Keys and lines are read from the terminal in a mode of our own, without the kernel's echo,
// line editing or CR translation; a line is edited and echoed by our own editor (eingabe) only
// while its read waits, as the console echoes a line only while ReadConsole reads it. Text
// inside the program is code page 850, converted from and to the terminal's encoding here.
//
// Sections in the order data flows: bytes in; modes and endings; the console calls; programs.
#include "konsole.h"

#include "codeseite.h"
#include "eingabe.h"
#include "kodierung.h"
#include "zeile.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char** environ;

namespace {

// ---- Bytes in: the standard descriptors, the terminal, its characters, the input buffers ----

// A source of bytes and what has been read from it but not yet handed out; the bytes last, so
// that a few keys touch no more memory than the start.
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

Input term = {};  // keys; lines too when stdin is the terminal
Input piped = {}; // standard input beside a terminal
Input* lines = &term;
int conOut = 1;   // where console output goes
bool utf8 = true; // the terminal's encoding; other locales go through the C library

// Any of fds 0-2 that is closed gets /dev/null, before anything else opens a file: the terminal
// never lands there, and the tools get what a shell would give them. Keys from standard input when
// it is a terminal, else from the controlling terminal, with lines from standard input; with no
// terminal at all both come from standard input.
void openTerminal() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0) {
      break;
    }
  }
  if (!isatty(0)) {
    term.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    lines = term.fd < 0 ? &term : &piped;
    term.fd = term.fd < 0 ? 0 : term.fd;
  }
  conOut = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  conOut = conOut < 0 ? 1 : conOut;
}

// Adds what the source holds to its bytes, waiting up to waitMs (-1: as long as it takes): 1,
// or 0 at the end of input or on an error, -1 if nothing came in time.
int fill(Input* in, int waitMs) {
  if (in->len == static_cast<int>(sizeof in->bytes)) {
    return 1; // full: a read of nothing would look like the end of input
  }
  std::size_t room = sizeof in->bytes - static_cast<std::size_t>(in->len);
  ssize_t n = -1;
  do {
    struct pollfd p = {in->fd, POLLIN, 0};
    int ready = waitMs < 0 ? 1 : poll(&p, 1, waitMs);
    if (ready == 0) {
      return -1;
    }
    n = ready > 0 ? read(in->fd, in->bytes + in->len, room) : -1;
  } while (n < 0 && errno == EINTR);
  in->len += n > 0 ? static_cast<int>(n) : 0;
  return n > 0 ? 1 : 0;
}

// Hands the first n bytes out and wipes the place they leave: they may be password keys.
void take(Input* in, int n) {
  std::memmove(in->bytes, in->bytes + n, static_cast<std::size_t>(in->len - n));
  in->len -= n;
  in->shownFrom = in->shownFrom > n ? in->shownFrom - n : 0;
  in->shownTo = in->shownTo > n ? in->shownTo - n : 0;
  kon::wipe(in->bytes + in->len, static_cast<std::size_t>(n));
}

const int noByte = -2; // the input ended

// The next byte from in as it came, waiting as fill does; lineQuiet if none came in time,
// noByte at the end of input.
int rawByte(Input* in, int waitMs) {
  while (in->len == 0) {
    int got = fill(in, waitMs);
    if (got <= 0) {
      return got < 0 ? lineQuiet : noByte;
    }
  }
  int b = in->bytes[0];
  take(in, 1);
  return b;
}

// The next line of a pipe's or file's answers into in->text, what the answers rule keeps of it
// (answerRoom units, the rest dropped); false once the input has ended. A line without a mark is
// UTF-8 when its bytes are (answerIsUtf8), else the console's code page: the terminal's
// encoding, or 850 on a UTF-8 terminal, as the stand-in plays a German console.
bool decodeLine(Input* in) {
  int units[answerRoom] = {};
  unsigned char raw[answerRoom] = {};
  int n = 0;
  bool cut = false;
  int got = 0;
  while ((got = answerNext(&in->answers)) != answerLineEnd && got != answerEnded) {
    if (got == answerNeed) {
      int b = rawByte(in, -1);
      answerByte(&in->answers, b == noByte ? -1 : b);
    } else if (n < answerRoom) {
      units[n] = got;
      raw[n++] = static_cast<unsigned char>(got);
    } else {
      cut = true;
    }
  }
  int most = n; // what the wipe below must reach
  TextMark mark = in->answers.units.mark;
  bool wide = mark == markUtf16le || mark == markUtf16be;
  bool asUtf8 = !wide && answerIsUtf8(raw, &n, cut, mark);
  int len = 0;
  if (asUtf8) {
    std::memcpy(in->text, raw, static_cast<std::size_t>(n));
    len = n;
  }
  for (int i = 0; i < n && !asUtf8;) {
    unsigned long cp = static_cast<unsigned long>(units[i]);
    int used = 1;
    if (!wide && utf8) {
      cp = unicodeFromCp850(raw[i]);
    } else if (!wide) {
      used = charDecode(raw + i, n - i, false, &cp);
      cp = used > 0 ? cp : 0xFFFD; // refused when the line is stored
      used = used > 0 ? used : 1;
    }
    len += utf8Encode(cp, reinterpret_cast<char*>(in->text) + len);
    i += used;
  }
  if (got == answerLineEnd) {
    in->text[len++] = '\r';
  }
  kon::wipe(units, static_cast<std::size_t>(most) * sizeof units[0]);
  kon::wipe(raw, static_cast<std::size_t>(most));
  in->textLen = len;
  in->textAt = 0;
  return len > 0;
}

// The next byte from in; lineQuiet if none came within waitMs, noByte at the end of input.
// From a pipe or file the answers rule's lines, each ended by one CR however the file ends it.
int nextByte(Input* in, int waitMs) {
  if (in->tty) {
    return rawByte(in, waitMs);
  }
  if (in->textAt == in->textLen && !decodeLine(in)) {
    return noByte;
  }
  int b = in->text[in->textAt];
  in->text[in->textAt++] = 0; // it may be a password key
  return b;
}

// Takes in the keys the terminal holds, so that they wait for our next read.
void drain() {
  while (term.tty && term.len < static_cast<int>(sizeof term.bytes) && fill(&term, 0) > 0) {
  }
}

// The code page 850 byte b in the terminal's encoding, into out (MB_LEN_MAX); -1 if it has none.
int encodeChar(unsigned char b, char* out) {
  unsigned long cp = unicodeFromCp850(b);
  if (utf8) {
    return utf8Encode(cp, out);
  }
  std::mbstate_t state = {};
  std::size_t n = std::wcrtomb(out, static_cast<wchar_t>(cp), &state);
  return n == static_cast<std::size_t>(-1) ? -1 : static_cast<int>(n);
}

// UTF-8 is told by the locale variables, as the C library would, without loading its tables.
bool localeIsUtf8() {
  const char* const names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      return codesetIsUtf8(value);
    }
  }
  return false;
}

// ---- Modes and endings: our one terminal mode, and the terminal as found however we end ------

// found: for the tools, which may prompt themselves. quiet: keys typed ahead wait unseen
// (pause, survey, and after any program). key: one key at a time, Ctrl+C a key (_getch).
// line: as quiet, for our own line editor, Ctrl+C and Ctrl+Z signals (gets).
enum Mode { found, quiet, key, line };

// What each mode turns off in the local and input flags and on in the local flags.
const tcflag_t modeFlags[4][3] = {
    {0, 0, 0},
    {ICANON | ECHO | ECHONL, ICRNL | INLCR | IGNCR, 0},
    {ICANON | ECHO | ECHONL | ISIG | IEXTEN, ICRNL | INLCR | IGNCR | IXON, 0},
    {ICANON | ECHO | ECHONL, ICRNL | INLCR | IGNCR, ISIG},
};

bool ready = false;
struct termios asFound;
volatile sig_atomic_t mode = found;
// The terminal's own editing keys, for our editor; a pipe's lines get none of them.
LineKeys lineKeys = {127, -1, -1, -1, true, false, false, false, true, true};
const LineKeys pipeKeys = {-1, -1, -1, -1, true, false, false, false, false, false};

// Sets mode m. Async-signal-safe, for the handlers.
void setMode(int m) {
  if (!term.tty) {
    return;
  }
  struct termios t = asFound;
  if (m != found) {
    t.c_lflag = (t.c_lflag & ~modeFlags[m][0]) | modeFlags[m][2];
    t.c_iflag &= ~modeFlags[m][1];
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  tcsetattr(term.fd, TCSANOW, &t);
}

bool programRan = false; // the terminal may have been changed behind our back

// Every seam call that waits or starts a program sets its mode here: anew after a program ran,
// which may have changed the terminal. Keys typed ahead are taken in before the tools get it
// back; what was typed while it was theirs (or before the start) their echo has shown already.
void begin(int m) {
  if (mode == m && m != found && !programRan) {
    return;
  }
  programRan = false;
  int before = term.len;
  bool back = mode == found && m != found && (asFound.c_lflag & ECHO) != 0;
  if (m == found) {
    drain();
  }
  mode = m;
  setMode(m);
  if (back) {
    drain();
    term.shownFrom = term.shownTo > 0 ? term.shownFrom : before; // one range for both tools
    term.shownTo = term.len;
  }
}

// The terminal's settings are ours while we are its foreground job, or when it is not our
// controlling terminal at all (started with setsid): then no job control shares it.
bool owned() {
  pid_t group = term.tty ? tcgetpgrp(term.fd) : 0;
  return term.tty && (group == getpgrp() || (group < 0 && errno == ENOTTY));
}

// The terminal as found. Async-signal-safe; also the exit handler, for every normal ending.
void restore() {
  int saved = errno;
  if (owned()) {
    tcsetattr(term.fd, TCSANOW, &asFound);
  }
  errno = saved;
}

// Installs handler for sig unless the program was started with it ignored, as any shell tool.
// SIGCONT continues the program even when ignored: its handler, which sets our mode again, is
// always installed, or a password typed after a stop would be echoed.
void install(int sig, void (*handler)(int)) {
  struct sigaction before;
  if (sigaction(sig, nullptr, &before) != 0 || (before.sa_handler == SIG_IGN && sig != SIGCONT)) {
    return;
  }
  struct sigaction sa = {};
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = handler;
  sigfillset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// Lets sig take its default action at once: the process ends, dumps or stops.
void raiseDefault(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

// Ends, or stops on SIGTSTP, the way the signal would have, with the terminal as found. A stop
// returns here once continued, or at once when the kernel discards it (an orphaned process
// group, as when we lead our own session, does not stop, and no SIGCONT follows): either way
// our mode again where the terminal is ours.
void onSignal(int sig) {
  int saved = errno;
  restore();
  if (sig == SIGHUP) {
    _exit(0); // the terminal went away: end of input
  }
  raiseDefault(sig);
  if (sig != SIGTSTP) {
    _exit(128 + sig);
  }
  install(SIGTSTP, onSignal);
  if (owned()) {
    setMode(mode);
  }
  errno = saved;
}

// Continued: our mode again where the terminal is ours. In the background it is not; a read
// from it stops the program until it is brought back.
void onContinue(int) {
  int saved = errno;
  if (owned()) {
    setMode(mode);
  }
  errno = saved;
}

// Every signal whose default action ends the process or dumps its core; SIGKILL and SIGSTOP
// cannot be caught.
void catchEndings() {
  const int ending[] = {
      SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
      SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
      SIGSTKFLT,
#endif
#ifdef SIGPOLL
      SIGPOLL,
#endif
#ifdef SIGPWR
      SIGPWR,
#endif
  };
  for (int sig : ending) {
    install(sig, onSignal);
  }
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    install(sig, onSignal);
  }
#endif
}

int keyOf(cc_t c) {
  return c == _POSIX_VDISABLE ? -1 : c;
}

void init() {
  if (ready) {
    return;
  }
  ready = true;
  openTerminal();
  // A core file would hold the password: none is written, for us or the tools we start.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
#ifdef __linux__
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); // also for core handlers that ignore the limit
#endif
  utf8 = localeIsUtf8();
  if (!utf8) {
    std::setlocale(LC_CTYPE, "");
  }
  lineKeys.utf8 = true; // keys from a pipe are the answers rule's UTF-8
  // Started in the background, the terminal holds the settings of the shell's line editor
  // until we are brought to the foreground: tcdrain, like any change of the terminal, stops a
  // background job (SIGTTOU) until then, and what is read after it is the shell's own.
  tcdrain(term.fd);
  term.tty = tcgetattr(term.fd, &asFound) == 0;
  if (term.tty) {
    const cc_t* cc = asFound.c_cc;
    lineKeys = {keyOf(cc[VERASE]),
                keyOf(cc[VKILL]),
                (asFound.c_lflag & IEXTEN) != 0 ? keyOf(cc[VWERASE]) : -1,
                keyOf(cc[VEOF]),
                (asFound.c_iflag & ICRNL) != 0,
                (asFound.c_iflag & INLCR) != 0,
                (asFound.c_iflag & IGNCR) != 0,
                (asFound.c_lflag & ECHOCTL) != 0,
                utf8,
                true};
  }
  std::atexit(restore);
  catchEndings();
  install(SIGTSTP, onSignal);
  install(SIGCONT, onContinue);
  begin(quiet);
}

[[noreturn]] void endOfInput() {
  std::exit(0);
}

// ---- The console calls -----------------------------------------------------------------------

// Writes every byte, going on after a signal and after a short count (a signal that came
// while the terminal was not read), as OpenSSH's atomicio does; false on any other error.
bool writeAll(int fd, const char* bytes, std::size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, bytes, len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, -1); // someone made it non-blocking: wait until it takes more
    } else if (n < 0 && errno != EINTR) {
      return false;
    } else if (n > 0) {
      bytes += n;
      len -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

// Bytes in the terminal's encoding straight to the console; false if they cannot be written.
bool toTerminal(const char* bytes, std::size_t len) {
  return writeAll(conOut, bytes, len);
}

bool lineOpen = false; // the screen's last line has text of ours but no line break yet

// Code page 850 text in the terminal's encoding, to standard output (fd 1) or straight to the
// console, every byte of it: no stdio buffer, whose write gives up at a signal. False if it
// could not all be written.
bool writeText(int fd, const char* text, std::size_t len) {
  lineOpen = len > 0 ? text[len - 1] != '\n' : lineOpen;
  char out[512];
  std::size_t used = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int n = encodeChar(static_cast<unsigned char>(text[i]), out + used);
    if (n < 0) {
      out[used] = '?';
      n = 1;
    }
    used += static_cast<std::size_t>(n);
    if (i + 1 == len || used + MB_LEN_MAX > sizeof out) { // one write for each full buffer
      if (!writeAll(fd, out, used)) {
        return false;
      }
      used = 0;
    }
  }
  return true;
}

void toConsole(const char* text, std::size_t len) {
  writeText(conOut, text, len);
}

// One line of the program's own on standard error, on a line of its own: what failed, and the
// system's reason.
void sayFailed(const char* before, const char* program, const char* after, int error) {
  char text[512];
  int n = std::snprintf(text, sizeof text, "%snetzlaufwerk: %s%s%s: %s\n", lineOpen ? "\n" : "",
                        before, program, after, std::strerror(error));
  writeAll(2, text, n < 0 ? 0 : std::strlen(text));
  lineOpen = false;
}

void notStarted(const char* program, int error) {
  sayFailed("", program, " konnte nicht gestartet werden", error);
}

// Converts line text (UTF-8, else the locale's encoding) into the field, what fits of it in
// code page 850; a letter and a combining mark after it are the one letter. A character the
// code page cannot hold is never stored as some other one: one bell instead.
void storeLine(const unsigned char* text, int len, bool asUtf8, char* field, int size) {
  int count = 0;
  bool refused = false;
  field[0] = '\0';
  for (int i = 0; i < len;) {
    unsigned long cp = 0;
    int n = charDecode(text + i, len - i, asUtf8, &cp);
    i += n > 0 ? n : 1;
    unsigned long mark = 0;
    int m = n > 0 && i < len ? charDecode(text + i, len - i, asUtf8, &mark) : 0;
    if (m > 0 && composed(cp, mark) != 0) {
      cp = composed(cp, mark);
      i += m;
    }
    int c = n > 0 ? cp850FromUnicode(cp) : -1;
    const char b = static_cast<char>(c);
    if (c > 0) {
      keepLine(field, size, &count, &b, 1);
    } else {
      refused = true;
    }
  }
  if (refused) {
    toConsole("\a", 1);
  }
}

KeyRead keyRead = {};
KeyStep keysRead = {}; // the codes of keys read, handed out one by one
int keysGiven = 0;

} // namespace

namespace kon {

void wipe(void* memory, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = 0;
  }
}

int _getch() {
  init();
  begin(key);
  while (keysGiven == keysRead.count) {
    int wait = keyWait(&keyRead);
    int b = nextByte(&term, wait);
    if (b == noByte && wait < 0) {
      endOfInput();
    }
    keysGiven = 0;
    keyByte(&lineKeys, &keyRead, b == noByte ? lineQuiet : b, &keysRead);
    if (keyRead.seqLen == 0) {
      kon::wipe(keyRead.seq, sizeof keyRead.seq); // the bytes of a password key
    }
  }
  // Handed out once: the code of a password key is left nowhere here.
  int c = keysRead.codes[keysGiven];
  keysRead.codes[keysGiven++] = 0;
  return c;
}

int _putch(int c) {
  init();
  char b = static_cast<char>(c);
  toConsole(&b, 1);
  return c;
}

int _cputs(const char* text) {
  init();
  toConsole(text, std::strlen(text));
  return 0;
}

int puts(const char* text) {
  init();
  bool whole = writeText(1, text, std::strlen(text)) && writeAll(1, "\n", 1);
  lineOpen = false;
  return whole ? 0 : EOF;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): stands in for printf; the format attribute checks callers.
int printf(const char* format, ...) {
  init();
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) {
    return n;
  }
  writeText(1, text, std::strlen(text));
  return n;
}

int putchar(int c) {
  init();
  char b = static_cast<char>(c);
  return writeText(1, &b, 1) ? static_cast<unsigned char>(b) : EOF;
}

void gets(char* field, int size) {
  init();
  begin(line);
  const LineKeys* keys = lines->tty ? &lineKeys : &pipeKeys;
  // Static and never cleared whole: of a line's room only what the line used is touched.
  static LineEdit ed;
  static LineStep step;
  ed.len = 0;
  ed.seqLen = 0;
  int most = 0; // the most bytes the line held: what erased bytes may still lie in
  do {
    bool shown = !lines->tty || (lines->shownFrom == 0 && lines->shownTo > 0);
    int b = nextByte(lines, ed.seqLen > 0 ? quietMs : -1);
    if (b == noByte && (lines->tty || ed.len == 0)) {
      endOfInput(); // a pipe's last line counts without its line break
    }
    lineByte(keys, &ed, b == noByte ? '\r' : b, &step);
    most = ed.len > most ? ed.len : most;
    if (!shown) {
      toTerminal(step.echo, static_cast<std::size_t>(step.echoLen));
    }
    if (step.end == inputEnded) {
      endOfInput();
    }
  } while (step.end == lineGoesOn);
  lineOpen = lineOpen && !lines->tty; // the terminal showed the line's end
  storeLine(ed.text, ed.len, lines->tty ? utf8 : true, field, size);
  kon::wipe(ed.text, static_cast<std::size_t>(most));
  kon::wipe(ed.seq, sizeof ed.seq);
}

void Sleep(unsigned long ms) {
  init();
  begin(quiet);
  // The time left comes back after a signal, so the pause lasts its whole length.
  struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

} // namespace kon

// ---- Starting programs: the survey's pipe and the tools ----------------------------------------

namespace {

// The program in the absolute entries of PATH, searched here rather than by posix_spawnp: an
// empty or relative entry would let the working directory choose who gets the password. The
// Windows seam takes the system folder alone; this stand-in has none.
bool findProgram(const char* program, char* where, std::size_t size) {
  const char* path = std::getenv("PATH");
  for (const char* dir = path != nullptr ? path : "/usr/bin:/bin";;) {
    std::size_t len = std::strcspn(dir, ":");
    if (dir[0] == '/') {
      int n = std::snprintf(where, size, "%.*s/%s", static_cast<int>(len), dir, program);
      struct stat st;
      if (n > 0 && static_cast<std::size_t>(n) < size && stat(where, &st) == 0 &&
          S_ISREG(st.st_mode) && access(where, X_OK) == 0) {
        return true;
      }
    }
    if (dir[len] == '\0') {
      return false;
    }
    dir += len + 1;
  }
}

// name in the folder this executable lies in, whatever the working directory: 0, or why not.
int besideExe(const char* name, char* where, std::size_t size) {
  ssize_t n = readlink("/proc/self/exe", where, size);
  if (n < 0) {
    return errno;
  }
  if (n == 0 || static_cast<std::size_t>(n) >= size) {
    return ENAMETOOLONG;
  }
  where[n] = '\0';
  char* slash = std::strrchr(where, '/');
  std::size_t folder = static_cast<std::size_t>(slash - where) + 1;
  int w = std::snprintf(slash + 1, size - folder, "%s", name);
  return w >= 0 && static_cast<std::size_t>(w) < size - folder ? 0 : ENAMETOOLONG;
}

int waitFor(pid_t pid) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// After a program (-1: none started): its exit status, and our mode anew, as the program may
// have left the terminal in another.
int ended(pid_t pid) {
  int status = pid < 0 ? -1 : waitFor(pid);
  programRan = true;
  begin(quiet);
  return status;
}

char exe[4096]; // the program start found; the survey's argv[0] points here

// Starts the program, found in PATH, with argv, its standard output on out unless that is -1.
// Gives its pid, or -1 after the one line the program says of its own when it could not start.
pid_t start(const char* program, char* const* argv, int out) {
  if (!findProgram(program, exe, sizeof exe)) {
    notStarted(program, ENOENT);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  }
  pid_t pid = -1;
  int error = posix_spawn(&pid, exe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    notStarted(program, error);
    return -1;
  }
  return pid;
}

// A descriptor or stream that closes when it goes out of scope.
void closeDescriptor(int* fd) {
  close(*fd);
}
using Descriptor = std::unique_ptr<int, void (*)(int*)>;
using Stream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

pid_t surveyPid = -1; // the program behind the survey's stream

} // namespace

namespace kon {

std::FILE* _popen(const char* program, const char* script, const char* option) {
  init();
  begin(quiet);
  static char scriptPath[4096];
  int error = besideExe(script, scriptPath, sizeof scriptPath);
  if (error != 0) {
    notStarted(program, error);
    return nullptr;
  }
  // The read end closes on exec, so the tools started later do not hold it.
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    sayFailed("Die Pipe zu ", program, " konnte nicht angelegt werden", errno);
    return nullptr;
  }
  Descriptor readEnd(&fds[0], closeDescriptor);
  Descriptor writeEnd(&fds[1], closeDescriptor); // ours open, the read would never end
  Stream stream(fdopen(fds[0], "r"), std::fclose);
  if (stream == nullptr) {
    sayFailed("Die Pipe zu ", program, " konnte nicht angelegt werden", errno);
    return nullptr;
  }
  static_cast<void>(readEnd.release()); // the stream holds it
  char* argv[] = {exe, scriptPath, const_cast<char*>(option), nullptr};
  surveyPid = start(program, argv, fds[1]);
  return surveyPid < 0 ? nullptr : stream.release();
}

char* fgets(char* buffer, int size, std::FILE* stream) {
  // Text mode, as on Windows: CR LF arrives as one line feed.
  int n = 0;
  int c = 0;
  while (c != '\n' && n < size - 1 && (c = std::getc(stream)) != EOF) {
    if (c == '\r') {
      int next = std::getc(stream);
      if (next == '\n') {
        c = '\n';
      } else {
        std::ungetc(next, stream); // EOF puts nothing back
      }
    }
    buffer[n++] = static_cast<char>(c);
  }
  if (n == 0) {
    return nullptr;
  }
  buffer[n] = '\0';
  return buffer;
}

int _pclose(std::FILE* stream) {
  std::fclose(stream);
  return ended(surveyPid);
}

int runTool(const char* program, const char* const* args, int count) {
  init();
  begin(found);
  // The name and arguments in the terminal's encoding, straight into the arena, which is wiped
  // below as far as it was used. A character the encoding cannot hold is not replaced: the
  // tool does not run.
  static char text[8192];
  char* argv[16] = {}; // ends with a null pointer
  std::size_t used = 0;
  int error = count + 2 <= 16 ? 0 : E2BIG; // why the arguments are not ready
  for (int i = -1; i < count && error == 0; ++i) {
    argv[i + 1] = text + used;
    for (const char* p = i < 0 ? program : args[i]; *p != '\0' && error == 0; ++p) {
      int n = used + MB_LEN_MAX + 1 < sizeof text
                  ? encodeChar(static_cast<unsigned char>(*p), text + used)
                  : 0;
      error = n < 0 ? EILSEQ : n == 0 ? E2BIG : 0;
      used += error == 0 ? static_cast<std::size_t>(n) : 0;
    }
    text[used++] = '\0';
  }
  pid_t pid = -1;
  if (error != 0) {
    notStarted(program, error);
  } else {
    pid = start(program, argv, -1);
  }
  std::size_t touched = used + MB_LEN_MAX;
  kon::wipe(text, touched < sizeof text ? touched : sizeof text);
  return ended(pid);
}

} // namespace kon
