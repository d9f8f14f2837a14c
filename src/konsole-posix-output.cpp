// The stand-in's output: code page 850 text in the terminal's encoding, to standard output or
// straight to the console, every byte of it, and the program's own line about a failure.
#include "konsole-posix.h"
#include "konsole.h"

#include "codeseite.h"
#include "kodierung.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include <poll.h>
#include <unistd.h>

namespace standin {

Output output = {1, false};

bool writeAll(int fd, const char* bytes, std::size_t len) {
  // As OpenSSH's atomicio: a signal that came while the terminal was not read may cut a write
  // short, or stop it before it began.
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

bool toTerminal(const char* bytes, std::size_t len) {
  return writeAll(output.console, bytes, len);
}

int encodeChar(unsigned char b, char* out) {
  unsigned long cp = unicodeFromCp850(b);
  if (terminal.utf8) {
    return utf8Encode(cp, out);
  }
  std::mbstate_t state = {};
  std::size_t n = std::wcrtomb(out, static_cast<wchar_t>(cp), &state);
  return n == static_cast<std::size_t>(-1) ? -1 : static_cast<int>(n);
}

// No stdio buffer, whose write gives up at a signal.
bool writeText(int fd, const char* text, std::size_t len) {
  output.lineOpen = len > 0 ? text[len - 1] != '\n' : output.lineOpen;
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
  writeText(output.console, text, len);
}

void lineClosed() {
  output.lineOpen = false;
}

void sayFailed(const char* before, const char* program, const char* after, int error) {
  char text[512];
  int n = std::snprintf(text, sizeof text, "%snetzlaufwerk: %s%s%s: %s\n",
                        output.lineOpen ? "\n" : "", before, program, after, std::strerror(error));
  writeAll(2, text, n < 0 ? 0 : std::strlen(text));
  output.lineOpen = false;
}

void notStarted(const char* program, int error) {
  sayFailed("", program, " konnte nicht gestartet werden", error);
}

} // namespace standin

namespace kon {

using namespace standin;

int _putch(int c) {
  setUp();
  char b = static_cast<char>(c);
  toConsole(&b, 1);
  return c;
}

int _cputs(const char* text) {
  setUp();
  toConsole(text, std::strlen(text));
  return 0;
}

int puts(const char* text) {
  setUp();
  bool whole = writeText(1, text, std::strlen(text)) && writeAll(1, "\n", 1);
  output.lineOpen = false;
  return whole ? 0 : EOF;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): stands in for printf; the format attribute checks callers.
int printf(const char* format, ...) {
  setUp();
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
  setUp();
  char b = static_cast<char>(c);
  return writeText(1, &b, 1) ? static_cast<unsigned char>(b) : EOF;
}

} // namespace kon
