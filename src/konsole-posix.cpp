// POSIX stand-in for the Windows console: the dialogue behaves here as it does on Windows.
// Keys come from the controlling terminal without echo; text inside the program is code page
// 850 and is converted from and to the terminal's encoding at this seam.
//
// One room in five sections that share its state: encoding; modes and signals; the input
// buffer; the console calls; starting programs.
#include "konsole.h"

#include "zeichen.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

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

// ---- Encoding: the terminal's characters and code page 850 ---------------------------------

bool utf8 = true; // the terminal's encoding; other locales go through the C library

// One character of the terminal's encoding at s: its length and code point; 0 when it may
// still be completed; -1 when s[0] starts none.
int decodeChar(const unsigned char* s, int n, unsigned long* codePoint) {
  if (utf8) {
    return utf8Decode(s, n, codePoint);
  }
  wchar_t wc = 0;
  std::mbstate_t state = {};
  std::size_t r =
      std::mbrtowc(&wc, reinterpret_cast<const char*>(s), static_cast<std::size_t>(n), &state);
  if (r == static_cast<std::size_t>(-2)) {
    return 0;
  }
  if (r == static_cast<std::size_t>(-1)) {
    return -1;
  }
  *codePoint = static_cast<std::wint_t>(wc);
  return r == 0 ? 1 : static_cast<int>(r);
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

// ---- Modes and signals: the terminal as found, and back to it however the program ends ------

// normal: as found. quiet: keys typed ahead are kept, not shown (pause, survey).
// keys: one key at a time, Ctrl+C is a key. line: the terminal's own line editing.
enum Mode { normal, quiet, keys, line };

bool ready = false;
int con = -1;   // the terminal, or standard input when there is none
int conOut = 1; // where console output goes
bool conTty = false;
bool stdinIsCon = false; // standard input is that same terminal
struct termios found;    // the terminal as it was found
volatile sig_atomic_t mode = normal;
unsigned char erase = 127; // the terminal's erase key

// Sets the terminal to mode m, derived from how it was found so that nothing else changes.
void apply(int m) {
  if (!conTty) {
    return;
  }
  struct termios t = found;
  if (m == quiet || m == keys) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (m == keys) {
      t.c_lflag &= ~static_cast<tcflag_t>(ISIG | IEXTEN);
      t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    }
  } else if (m == line) {
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL;
  }
  tcsetattr(con, TCSANOW, &t);
}

// Only the foreground job may set the terminal; from the background it belongs to another job.
bool foreground() {
  return conTty && tcgetpgrp(con) == getpgrp();
}

// The terminal as found. Async-signal-safe; also the exit handler, for every normal ending.
void restore() {
  int saved = errno;
  if (foreground()) {
    tcsetattr(con, TCSANOW, &found);
  }
  errno = saved;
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

void onEnd(int sig) {
  restore();
  if (sig == SIGHUP) {
    _exit(0); // the terminal went away: end of input
  }
  raiseDefault(sig); // ends the way the signal would have ended it
  _exit(128 + sig);
}

// Stops with the terminal as found; onContinue, which runs once this returns, sets our mode.
void onStop(int) {
  int saved = errno;
  restore();
  raiseDefault(SIGTSTP);
  struct sigaction sa = {};
  sa.sa_handler = onStop;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
  errno = saved;
}

// Continued in the foreground: our mode again. In the background the terminal is not ours; a
// read from it stops the program until it is brought back.
void onContinue(int) {
  int saved = errno;
  if (foreground()) {
    apply(mode);
  }
  errno = saved;
}

// Installs handler for sig unless the program was started with it ignored, as any shell tool.
void catchSignal(int sig, void (*handler)(int)) {
  struct sigaction before;
  if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction sa = {};
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = handler;
  sigfillset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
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
    catchSignal(sig, onEnd);
  }
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    catchSignal(sig, onEnd);
  }
#endif
}

void init() {
  if (ready) {
    return;
  }
  ready = true;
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
  // Standard input when it is a terminal, else the controlling terminal, else plain input.
  if (isatty(0)) {
    con = 0;
    stdinIsCon = true;
  } else {
    con = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  conOut = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (con < 0) {
    con = 0;
  }
  if (conOut < 0) {
    conOut = 1;
  }
  conTty = tcgetattr(con, &found) == 0;
  if (conTty) {
    erase = found.c_cc[VERASE];
  }
  std::atexit(restore);
  catchEndings();
  catchSignal(SIGTSTP, onStop);
  struct sigaction sa = {};
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = onContinue;
  sigaction(SIGCONT, &sa, nullptr);
  mode = quiet;
  apply(quiet);
}

// ---- The input buffer: keys read but not yet handed out ------------------------------------

// Bytes read from the terminal but not yet handed out as keys or line text.
unsigned char pending[4096];
int pendingLen = 0;
int queued = -1; // second code of a two-code key

// Standard input when it is not the terminal.
unsigned char inBuf[4096];
int inLen = 0;
int inPos = 0;

// Moves keys the terminal already holds into pending, so that a mode that echoes does not
// take them in unseen.
void drain() {
  if (!conTty || (mode != quiet && mode != keys)) {
    return;
  }
  struct termios t;
  if (tcgetattr(con, &t) != 0) {
    return;
  }
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(con, TCSANOW, &t);
  while (pendingLen < static_cast<int>(sizeof pending)) {
    ssize_t n = read(con, pending + pendingLen, sizeof pending - static_cast<size_t>(pendingLen));
    if (n <= 0) {
      break;
    }
    pendingLen += static_cast<int>(n);
  }
  apply(mode);
}

// Switches to mode m; keys already typed are taken in first when the new mode would echo them.
void enter(int m) {
  if (mode == m) {
    return;
  }
  if (m == normal || m == line) {
    drain();
  }
  mode = m;
  apply(m);
}

[[noreturn]] void endOfInput() {
  enter(normal);
  std::fflush(stdout);
  std::exit(0);
}

// Hands the first n pending bytes out and wipes the place they leave: they may be password keys.
void take(int n) {
  std::memmove(pending, pending + n, static_cast<size_t>(pendingLen - n));
  pendingLen -= n;
  kon::wipe(pending + pendingLen, static_cast<size_t>(n));
}

// Reads more bytes from the terminal; false if none came within waitMs (-1: wait for ever).
bool fill(int waitMs) {
  if (pendingLen >= static_cast<int>(sizeof pending)) {
    return true;
  }
  if (waitMs >= 0) {
    struct pollfd p = {con, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, waitMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      return false;
    }
  }
  ssize_t n;
  do {
    n = read(con, pending + pendingLen, sizeof pending - static_cast<size_t>(pendingLen));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    endOfInput();
  }
  pendingLen += static_cast<int>(n);
  return true;
}

// Decodes one character of the terminal's encoding from pending; -1 if it has no code page 850
// byte. Waits briefly for the rest of a character that came in parts.
int decodeOne() {
  for (;;) {
    unsigned long cp = 0;
    int n = decodeChar(pending, pendingLen, &cp);
    if (n == 0) {
      if (pendingLen < MB_LEN_MAX && fill(50)) {
        continue;
      }
      take(pendingLen);
      return -1;
    }
    if (n < 0) {
      take(1);
      return -1;
    }
    take(n);
    return cp850FromUnicode(cp);
  }
}

int readStdin() {
  if (con == 0 && !conTty) { // no terminal: keys and lines share standard input
    if (pendingLen == 0) {
      fill(-1);
    }
    int b = pending[0];
    take(1);
    return b;
  }
  if (inPos == inLen) {
    ssize_t n;
    do {
      n = read(0, inBuf, sizeof inBuf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      return -1;
    }
    inLen = static_cast<int>(n);
    inPos = 0;
  }
  return inBuf[inPos++];
}

} // namespace

namespace kon {

void wipe(void* memory, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = 0;
  }
}

} // namespace kon

// ---- The console calls -----------------------------------------------------------------------

namespace {

// Writes code page 850 text in the terminal's encoding.
void writeText(int fd, std::FILE* stream, const char* text, std::size_t len) {
  char out[512];
  std::size_t used = 0;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (used + MB_LEN_MAX > sizeof out) {
      if (stream != nullptr) {
        std::fwrite(out, 1, used, stream);
      } else if (write(fd, out, used) < 0) {
        return;
      }
      used = 0;
    }
    int n = encodeChar(b, out + used);
    if (n < 0) {
      out[used++] = '?';
    } else {
      used += static_cast<std::size_t>(n);
    }
  }
  if (stream != nullptr) {
    std::fwrite(out, 1, used, stream);
  } else if (used > 0 && write(fd, out, used) < 0) {
    return;
  }
}

void toConsole(const char* text, std::size_t len) {
  std::fflush(stdout);
  writeText(conOut, nullptr, text, len);
}

void bell() {
  toConsole("\a", 1);
}

void echoRaw(unsigned char b) {
  if (write(conOut, &b, 1) < 0) {
    return;
  }
}

// Converts raw line text into the field, up to size - 1 code page 850 characters.
void storeLine(const unsigned char* raw, int len, char* field, int size) {
  int count = 0;
  bool refused = false;
  for (int i = 0; i < len && count < size - 1;) {
    unsigned long cp = 0;
    int n = decodeChar(raw + i, len - i, &cp);
    int c = n > 0 ? cp850FromUnicode(cp) : -1;
    n = n > 0 ? n : 1;
    i += n;
    if (c > 0) {
      field[count++] = static_cast<char>(c);
    } else {
      refused = true; // never stored as some other character
    }
  }
  field[count] = '\0';
  if (refused) {
    bell();
  }
}

} // namespace

namespace kon {

int _getch() {
  init();
  // The mode first, then the prompt: nothing typed after the prompt shows may be echoed.
  enter(keys);
  std::fflush(stdout);
  if (queued >= 0) {
    int c = queued;
    queued = -1;
    return c;
  }
  for (;;) {
    if (pendingLen == 0) {
      fill(-1);
    }
    unsigned char b = pending[0];
    if (b == 0x1B) {
      int codes[2];
      int count = 0;
      int used = keyFromEscape(pending, pendingLen, codes, &count);
      if (used == 0) {
        if (fill(50)) {
          continue;
        }
        used = 1; // a lone Escape
        codes[0] = 27;
        count = 1;
      }
      take(used);
      if (count == 0) {
        continue;
      }
      if (count == 2) {
        queued = codes[1];
      }
      return codes[0];
    }
    if (b < 0x80) {
      take(1);
      return b == erase ? 8 : b;
    }
    int c = decodeOne();
    return c < 0 ? 0 : c;
  }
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
  if (mode == keys) {
    enter(normal);
  }
  writeText(-1, stdout, text, std::strlen(text));
  return std::fputc('\n', stdout) == EOF ? EOF : 0;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): stands in for printf; the format attribute checks callers.
int printf(const char* format, ...) {
  init();
  if (mode == keys) {
    enter(normal);
  }
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) {
    return n;
  }
  writeText(-1, stdout, text, std::strlen(text));
  return n;
}

int putchar(int c) {
  init();
  if (mode == keys) {
    enter(normal);
  }
  char b = static_cast<char>(c);
  writeText(-1, stdout, &b, 1);
  return std::ferror(stdout) || std::fflush(stdout) == EOF ? EOF : static_cast<unsigned char>(b);
}

void gets(char* field, int size) {
  init();
  if (stdinIsCon) {
    enter(line);
  }
  std::fflush(stdout);
  unsigned char raw[8192];
  int len = 0;
  bool done = false;
  if (!stdinIsCon) {
    for (;;) {
      int c = readStdin();
      if (c < 0) {
        endOfInput();
      }
      if (c == '\n') {
        break;
      }
      if (len < static_cast<int>(sizeof raw)) {
        raw[len++] = static_cast<unsigned char>(c);
      }
    }
    if (len > 0 && raw[len - 1] == '\r') {
      --len;
    }
  } else {
    // Keys typed ahead while nothing was shown: echo them now, as the console does.
    while (pendingLen > 0 && !done) {
      unsigned char b = pending[0];
      take(1);
      if (b == '\r' || b == '\n') {
        toConsole("\n", 1);
        done = true;
      } else if (b == erase || b == 8) {
        if (len > 0) {
          do {
            --len; // a whole multibyte character
          } while (len > 0 && (raw[len] & 0xC0) == 0x80);
          toConsole("\b \b", 3);
        }
      } else if (len < static_cast<int>(sizeof raw)) {
        raw[len++] = b;
        echoRaw(b);
      }
    }
    while (!done) {
      unsigned char chunk[4096];
      ssize_t n;
      do {
        n = read(con, chunk, sizeof chunk);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        endOfInput();
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] == '\n') {
          done = true;
          break;
        }
        if (len < static_cast<int>(sizeof raw)) {
          raw[len++] = chunk[i];
        }
      }
      kon::wipe(chunk, sizeof chunk);
    }
  }
  storeLine(raw, len, field, size);
  kon::wipe(raw, sizeof raw);
  enter(normal);
}

void Sleep(unsigned long ms) {
  init();
  enter(quiet);
  std::fflush(stdout);
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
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
  if (path == nullptr) {
    path = "/usr/bin:/bin";
  }
  for (const char* dir = path;;) {
    const char* end = std::strchr(dir, ':');
    std::size_t len = end != nullptr ? static_cast<std::size_t>(end - dir) : std::strlen(dir);
    if (len > 0 && dir[0] == '/') {
      int n = std::snprintf(where, size, "%.*s/%s", static_cast<int>(len), dir, program);
      struct stat st;
      if (n > 0 && static_cast<std::size_t>(n) < size && stat(where, &st) == 0 &&
          S_ISREG(st.st_mode) && access(where, X_OK) == 0) {
        return true;
      }
    }
    if (end == nullptr) {
      return false;
    }
    dir = end + 1;
  }
}

// name in the folder this executable lies in, whatever the working directory.
bool besideExe(const char* name, char* where, std::size_t size) {
  ssize_t n = readlink("/proc/self/exe", where, size);
  if (n <= 0 || static_cast<std::size_t>(n) >= size) {
    return false;
  }
  where[n] = '\0';
  char* slash = std::strrchr(where, '/');
  std::size_t folder = static_cast<std::size_t>(slash - where) + 1;
  int w = std::snprintf(slash + 1, size - folder, "%s", name);
  return w >= 0 && static_cast<std::size_t>(w) < size - folder;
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

pid_t piped = -1; // the program behind the survey's stream

} // namespace

namespace kon {

std::FILE* _popen(const char* program, const char* script, const char* option) {
  init();
  std::fflush(stdout);
  enter(quiet);
  static char exe[4096];
  static char scriptPath[4096];
  int fds[2] = {-1, -1};
  std::FILE* stream = nullptr;
  // The read end closes on exec, so the tools started later do not hold it.
  if (findProgram(program, exe, sizeof exe) && besideExe(script, scriptPath, sizeof scriptPath) &&
      pipe2(fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char* argv[] = {exe, scriptPath, const_cast<char*>(option), nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, exe, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]); // ours open, the read would never end
    stream = err == 0 ? fdopen(fds[0], "r") : nullptr;
    if (stream == nullptr) {
      close(fds[0]);
      if (err == 0) {
        waitFor(pid);
      }
    } else {
      piped = pid;
    }
  }
  if (stream == nullptr) {
    std::fprintf(stderr, "netzlaufwerk: %s konnte nicht gestartet werden.\n", program);
  }
  return stream;
}

char* fgets(char* buffer, int size, std::FILE* stream) {
  // Text mode, as on Windows: CR LF arrives as one line feed.
  int n = 0;
  while (n < size - 1) {
    int c = std::getc(stream);
    if (c == EOF) {
      break;
    }
    if (c == '\r') {
      int next = std::getc(stream);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, stream);
      }
    }
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') {
      break;
    }
  }
  if (n == 0) {
    return nullptr;
  }
  buffer[n] = '\0';
  return buffer;
}

int _pclose(std::FILE* stream) {
  std::fclose(stream);
  int status = waitFor(piped);
  piped = -1;
  return status;
}

int runTool(const char* program, const char* const* args, int count) {
  init();
  std::fflush(stdout);
  enter(normal);
  // Arguments in the terminal's encoding.
  static char exe[4096];
  char text[8192];
  char* argv[16];
  std::size_t used = 0;
  int argc = 0;
  bool fits = count + 2 <= 16;
  for (int i = -1; i < count && fits; ++i) {
    const char* arg = i < 0 ? program : args[i];
    argv[argc++] = text + used;
    for (const char* p = arg; *p != '\0' && fits; ++p) {
      // Straight into the arena, which is wiped below. A character the terminal's encoding
      // cannot hold is not replaced: the tool does not run.
      int n = used + MB_LEN_MAX + 1 < sizeof text
                  ? encodeChar(static_cast<unsigned char>(*p), text + used)
                  : -1;
      fits = n > 0;
      if (fits) {
        used += static_cast<std::size_t>(n);
      }
    }
    text[used++] = '\0';
  }
  argv[argc] = nullptr;
  int status = -1;
  pid_t pid = 0;
  int err = fits ? ENOENT : E2BIG;
  if (fits && findProgram(program, exe, sizeof exe)) {
    err = posix_spawn(&pid, exe, nullptr, nullptr, argv, environ);
  }
  kon::wipe(text, sizeof text);
  if (err != 0) {
    std::fprintf(stderr, "netzlaufwerk: %s konnte nicht gestartet werden.\n", program);
  } else {
    status = waitFor(pid);
  }
  apply(mode); // the tool may have left the terminal in another mode
  return status;
}

} // namespace kon
