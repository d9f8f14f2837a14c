// The stand-in's terminal: the standard descriptors and the terminal found at the start, our
// one terminal mode for each wait, the terminal as found however we end (the signal handlers
// only restore it and pass the signal on), and the pause.
#include "konsole-posix.h"
#include "konsole.h"

#include "kodierung.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace standin {

// The terminal's own editing keys until it is read; a pipe's lines get none of them.
Terminal terminal = {false, 0,     false, {},
                     found, false, true,  {127, -1, -1, -1, true, false, false, false, true, true}};

} // namespace standin

namespace {

using namespace standin;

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
  Input& term = input.term;
  if (!isatty(0)) {
    term.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    input.lines = term.fd < 0 ? &term : &input.piped;
    term.fd = term.fd < 0 ? 0 : term.fd;
  }
  output.console = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  output.console = output.console < 0 ? 1 : output.console;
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

// What each mode turns off in the local and input flags and on in the local flags.
const tcflag_t modeFlags[4][3] = {
    {0, 0, 0},
    {ICANON | ECHO | ECHONL, ICRNL | INLCR | IGNCR, 0},
    {ICANON | ECHO | ECHONL | ISIG | IEXTEN, ICRNL | INLCR | IGNCR | IXON, 0},
    {ICANON | ECHO | ECHONL, ICRNL | INLCR | IGNCR, ISIG},
};

// Sets mode m. Async-signal-safe, for the handlers.
void setMode(int m) {
  if (!terminal.tty) {
    return;
  }
  struct termios t = terminal.asFound;
  if (m != found) {
    t.c_lflag = (t.c_lflag & ~modeFlags[m][0]) | modeFlags[m][2];
    t.c_iflag &= ~modeFlags[m][1];
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  tcsetattr(terminal.fd, TCSANOW, &t);
}

// The terminal's settings are ours while we are its foreground job, or when it is not our
// controlling terminal at all (started with setsid): then no job control shares it.
bool owned() {
  pid_t group = terminal.tty ? tcgetpgrp(terminal.fd) : 0;
  return terminal.tty && (group == getpgrp() || (group < 0 && errno == ENOTTY));
}

// The terminal as found. Async-signal-safe; also the exit handler, for every normal ending.
void restore() {
  int saved = errno;
  if (owned()) {
    tcsetattr(terminal.fd, TCSANOW, &terminal.asFound);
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
    setMode(terminal.mode);
  }
  errno = saved;
}

// Continued: our mode again where the terminal is ours. In the background it is not; a read
// from it stops the program until it is brought back.
void onContinue(int) {
  int saved = errno;
  if (owned()) {
    setMode(terminal.mode);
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

} // namespace

namespace standin {

void setUp() {
  if (terminal.ready) {
    return;
  }
  terminal.ready = true;
  openTerminal();
  // A core file would hold the password: none is written, for us or the tools we start.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
#ifdef __linux__
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); // also for core handlers that ignore the limit
#endif
  terminal.utf8 = localeIsUtf8();
  if (!terminal.utf8) {
    std::setlocale(LC_CTYPE, "");
  }
  terminal.keys.utf8 = true; // keys from a pipe are the answers rule's UTF-8
  // Started in the background, the terminal holds the settings of the shell's line editor
  // until we are brought to the foreground: tcdrain, like any change of the terminal, stops a
  // background job (SIGTTOU) until then, and what is read after it is the shell's own.
  Input& term = input.term;
  tcdrain(term.fd);
  term.tty = tcgetattr(term.fd, &terminal.asFound) == 0;
  terminal.fd = term.fd;
  terminal.tty = term.tty;
  if (term.tty) {
    const struct termios& t = terminal.asFound;
    const cc_t* cc = t.c_cc;
    terminal.keys = {keyOf(cc[VERASE]),
                     keyOf(cc[VKILL]),
                     (t.c_lflag & IEXTEN) != 0 ? keyOf(cc[VWERASE]) : -1,
                     keyOf(cc[VEOF]),
                     (t.c_iflag & ICRNL) != 0,
                     (t.c_iflag & INLCR) != 0,
                     (t.c_iflag & IGNCR) != 0,
                     (t.c_lflag & ECHOCTL) != 0,
                     terminal.utf8,
                     true};
  }
  std::atexit(restore);
  catchEndings();
  install(SIGTSTP, onSignal);
  install(SIGCONT, onContinue);
  begin(quiet);
}

// Every seam call that waits or starts a program sets its mode here: anew after a program ran,
// which may have changed the terminal. Keys typed ahead are taken in before the tools get it
// back; what was typed while it was theirs (or before the start) their echo has shown already.
void begin(int m) {
  if (terminal.mode == m && m != found && !terminal.programRan) {
    return;
  }
  terminal.programRan = false;
  int before = keysHeld();
  bool back = terminal.mode == found && m != found && (terminal.asFound.c_lflag & ECHO) != 0;
  if (m == found) {
    drain();
  }
  terminal.mode = m;
  setMode(m);
  if (back) {
    drain();
    markShown(before);
  }
}

void afterProgram() {
  terminal.programRan = true;
  begin(quiet);
}

[[noreturn]] void endOfInput() {
  std::exit(0);
}

} // namespace standin

namespace kon {

void Sleep(unsigned long ms) {
  standin::setUp();
  standin::begin(standin::quiet);
  // The time left comes back after a signal, so the pause lasts its whole length.
  struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

} // namespace kon
