// Windows: the console and C runtime themselves, with the few things they get wrong mended.
#include "konsole.h"

#include "befehlszeile.h"
#include "kodierung.h"
#include "tasten.h"
#include "zeile.h"

#include <conio.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <memory>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// The code page the console reads keys in; the OEM code page where there is no console.
UINT consoleCodePage() {
  UINT cp = GetConsoleCP();
  return cp != 0 ? cp : GetOEMCP();
}

// The code page of the program's text: the console's when it is 850 or 437, whose German
// letters the password takes; on any other console (1252, 866, UTF-8...) 850, exactly as on a
// German one, the keys and lines read as UTF-16 and mapped to it.
UINT textCodePage() {
  UINT cp = consoleCodePage();
  return cp == 437 ? 437 : 850;
}

// The Windows system folder, empty if it cannot be had. The system's tools are taken from it
// and start in it: a DLL search of theirs never looks in the user's folder (Downloads).
const wchar_t* systemFolder() {
  static wchar_t folder[MAX_PATH * 4];
  if (folder[0] == L'\0') {
    UINT n = GetSystemDirectoryW(folder, MAX_PATH * 4);
    folder[n < MAX_PATH * 4 ? n : 0] = L'\0';
  }
  return folder;
}

// program.exe in the Windows system folder, the only place the system's tools are taken from:
// a cmdkey.exe early in PATH, in the working directory or beside a downloaded copy of this
// program must never get the password.
bool systemProgram(const char* program, wchar_t* found, DWORD size) {
  const wchar_t* folder = systemFolder();
  wchar_t name[64];
  if (folder[0] == L'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (MultiByteToWideChar(CP_ACP, 0, program, -1, name, 64) == 0) {
    return false;
  }
  int w = _snwprintf(found, size, L"%ls\\%ls.exe", folder, name);
  if (w <= 0 || static_cast<DWORD>(w) >= size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// name in the folder of this program's own exe, whatever the working directory. False with the
// reason for GetLastError.
bool besideExe(const char* name, wchar_t* found, DWORD size) {
  DWORD n = GetModuleFileNameW(nullptr, found, size);
  if (n == 0) {
    return false;
  }
  if (n >= size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE); // cut short
    return false;
  }
  wchar_t* slash = std::wcsrchr(found, L'\\');
  if (slash == nullptr) {
    SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  DWORD folder = static_cast<DWORD>(slash - found) + 1;
  wchar_t wide[64];
  if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 64) == 0) {
    return false;
  }
  int w = _snwprintf(found + folder, size - folder, L"%ls", wide);
  if (w <= 0 || static_cast<DWORD>(w) >= size - folder) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// The process behind the survey's stream, waited for by _pclose.
HANDLE piped = nullptr;

[[noreturn]] void endOfInput() {
  std::fflush(stdout);
  std::exit(0);
}

// The byte of wc in the console's code page, or -1 where the code page has none: the runtime
// would hand over "?" instead, and a password would quietly hold another character.
int consoleByte(wchar_t wc) {
  char out[8];
  BOOL lost = FALSE;
  int n = WideCharToMultiByte(textCodePage(), WC_NO_BEST_FIT_CHARS, &wc, 1, out, sizeof out,
                              nullptr, &lost);
  if (n == 0) {
    return static_cast<unsigned char>(wc < 0x80 ? wc : '?'); // a code page without the flags
  }
  return n == 1 && !lost ? static_cast<unsigned char>(out[0]) : -1;
}

// Opened on first use with a plain flag: a guarded static would pull in the C++ runtime's
// thread support and double the program's size.
HANDLE consoleInput() {
  static bool opened = false;
  static HANDLE in = INVALID_HANDLE_VALUE;
  if (!opened) {
    opened = true;
    in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
  }
  return in;
}

// Touches the console's input once, before anything is written: wine's console takes the
// terminal into its own mode only at the first input call, and until then the terminal itself
// echoes keys typed ahead (a password too) and turns their Enter into a line feed. Harmless
// on Windows, whose console holds typed-ahead keys unseen from the start.
void touchInput() {
  static bool touched = false;
  if (!touched) {
    touched = true;
    INPUT_RECORD r;
    DWORD n = 0;
    HANDLE in = consoleInput();
    if (in != INVALID_HANDLE_VALUE) {
      PeekConsoleInputW(in, &r, 1, &n); // a look that takes nothing; a count alone is not enough
    }
  }
}

// The character of a key event (eventCharacter), 0 for none.
unsigned long characterOf(const INPUT_RECORD& r) {
  const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
  return r.EventType == KEY_EVENT
             ? eventCharacter(k.bKeyDown != 0, k.wVirtualKeyCode, k.uChar.UnicodeChar)
             : 0;
}

// A letter and the combining mark right behind it in the console's input, as a paste from
// macOS or a PDF holds umlauts, are the one letter they make: the mark is taken as well. Only
// what is there already counts; nothing is waited for.
wchar_t withMark(HANDLE in, wchar_t letter) {
  INPUT_RECORD ahead[16];
  DWORD n = 0;
  if (!takesMark(letter) || !PeekConsoleInputW(in, ahead, 16, &n)) {
    return letter;
  }
  wchar_t made = letter;
  for (DWORD i = 0; i < n; ++i) {
    const KEY_EVENT_RECORD& k = ahead[i].Event.KeyEvent;
    unsigned long c = characterOf(ahead[i]);
    if (ahead[i].EventType != KEY_EVENT ||
        (c == 0 && (!k.bKeyDown || keyOfVirtual(k.wVirtualKeyCode) < 0))) {
      continue; // what gives no key: releases, Shift, and Alt with a mark's code come in a paste
    }
    unsigned long both = composed(letter, c);
    if (both != 0) {
      DWORD got = 0;
      ReadConsoleInputW(in, ahead, i + 1, &got);
      made = static_cast<wchar_t>(both);
    }
    break;
  }
  SecureZeroMemory(ahead, sizeof ahead);
  return made;
}

// Standard input without a console, read in binary mode by the answers rule (answerNext),
// the same as the stand-in's: CR LF and Ctrl+Z are the rule's, and a UTF-16 unit may hold them.
AnswerReader answers = {};

// The next unit of the answers, answerLineEnd or answerEnded.
int answerUnit() {
  static bool binary = false;
  if (!binary) {
    binary = true;
    _setmode(_fileno(stdin), _O_BINARY);
  }
  int u = answerNext(&answers);
  for (; u == answerNeed; u = answerNext(&answers)) {
    int c = std::getc(stdin);
    answerByte(&answers, c == EOF ? -1 : c);
  }
  return u;
}

// Waits for the process to end and lets go of it; its exit status, or -1.
int waitFor(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  int status = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
  CloseHandle(process);
  return status;
}

bool lineOpen = false; // the screen's last line has text of ours but no line break yet

void wrote(const char* text, std::size_t len) {
  lineOpen = len > 0 ? text[len - 1] != '\n' : lineOpen;
}

// One line of the program's own on standard error, on a line of its own: what failed, and why
// (the system's reason, in its language and the text's code page).
void sayFailed(const char* before, const char* program, const char* after, const char* why) {
  std::fflush(stdout);
  std::fprintf(stderr, "%snetzlaufwerk: %s%s%s: %s\n", lineOpen ? "\n" : "", before, program, after,
               why);
  lineOpen = false;
}

// The system's reason for an error of GetLastError.
const char* systemReason(DWORD error) {
  static char text[512];
  wchar_t wide[256];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, wide, 256, nullptr);
  while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' ')) {
    --n;
  }
  int len = n > 0 ? WideCharToMultiByte(textCodePage(), 0, wide, static_cast<int>(n), text,
                                        sizeof text - 1, nullptr, nullptr)
                  : 0;
  if (len <= 0) { // no text for it: its number
    std::strcpy(text, "Fehler ");
    _ultoa(error, text + 7, 10);
    return text;
  }
  text[len] = '\0';
  return text;
}

void notStarted(const char* program, DWORD error) {
  sayFailed("", program, " konnte nicht gestartet werden", systemReason(error));
}

void pipeFailed(const char* program, const char* why) {
  sayFailed("Die Pipe zu ", program, " konnte nicht angelegt werden", why);
}

// A handle that closes when it goes out of scope.
using Handle = std::unique_ptr<void, decltype(&CloseHandle)>;

} // namespace

namespace kon {

int _getch() {
  touchInput();
  std::fflush(stdout);
  // Every key event is read here, none left to the runtime's _getch: it reads a key of its
  // own where it drops one, and then a character as its byte in the console's code page, which
  // may look like the first of two codes (Ó is 224 in code page 850).
  static int second = -1; // the second code of a key without a character
  if (second >= 0) {
    int c = second;
    second = -1;
    return c;
  }
  HANDLE in = consoleInput();
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
    endOfInput(); // no console to read a key from
  }
  SetConsoleMode(in, 0); // Ctrl+C a key, as the runtime's _getch has it
  int c = -1;
  while (c < 0) {
    INPUT_RECORD r;
    DWORD n = 0;
    if (!ReadConsoleInputW(in, &r, 1, &n) || n == 0) {
      SetConsoleMode(in, mode);
      endOfInput();
    }
    const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
    auto wc = static_cast<wchar_t>(characterOf(r));
    if (r.EventType != KEY_EVENT || (!k.bKeyDown && wc == 0)) {
      continue; // releases without a character, mouse, focus
    }
    if (wc != 0) {
      // The byte in the program's code page, or 0 where it has none: refused like the first
      // code of a key without a character.
      int b = consoleByte(withMark(in, wc));
      c = b < 0 ? 0 : b;
    } else {
      DWORD state = k.dwControlKeyState;
      int modifiers = ((state & SHIFT_PRESSED) != 0 ? withShift : 0) |
                      ((state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0 ? withAlt : 0) |
                      ((state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0 ? withCtrl : 0);
      int codes[2];
      if (keyCodes(keyOfVirtual(k.wVirtualKeyCode), modifiers, (state & ENHANCED_KEY) != 0,
                   codes)) {
        c = codes[0];
        second = codes[1];
      } // a lone modifier, or a key of no kind the console gives codes for: passed over
    }
    SecureZeroMemory(&r, sizeof r);
  }
  SetConsoleMode(in, mode);
  return c;
}

int _putch(int c) {
  touchInput();
  std::fflush(stdout);
  const char b = static_cast<char>(c);
  wrote(&b, 1);
  return ::_putch(c);
}

int _cputs(const char* text) {
  touchInput();
  std::fflush(stdout);
  wrote(text, std::strlen(text));
  return ::_cputs(text);
}

int puts(const char* text) {
  touchInput();
  lineOpen = false;
  return std::puts(text);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): stands in for printf; the format attribute checks callers.
int printf(const char* format, ...) {
  touchInput();
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) {
    return n;
  }
  wrote(text, std::strlen(text));
  return std::fputs(text, stdout) == EOF ? EOF : n;
}

int putchar(int c) {
  touchInput();
  const char b = static_cast<char>(c);
  wrote(&b, 1);
  // A key echoed beyond ASCII goes to the console as its character: the console shows bytes in
  // its own code page, which on a 1252 or UTF-8 console is not the text's.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  wchar_t wc = 0;
  if ((c & 0xFF) >= 0x80 && GetConsoleMode(out, &mode) &&
      MultiByteToWideChar(textCodePage(), 0, &b, 1, &wc, 1) == 1) {
    std::fflush(stdout);
    DWORD n = 0;
    return WriteConsoleW(out, &wc, 1, &n, nullptr) && n == 1 ? static_cast<unsigned char>(b) : EOF;
  }
  int r = std::putchar(c);
  return std::fflush(stdout) == EOF ? EOF : r;
}

void gets(char* field, int size) {
  touchInput();
  std::fflush(stdout);
  DWORD consoleMode = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (GetConsoleMode(in, &consoleMode)) {
    // The console's own line editing, read as UTF-16, a letter and its combining mark made
    // one: a character the code page cannot hold is left out with one bell, never stored as
    // "?", and so is a control character typed inside the line (Ctrl+Z, Tab, Ctrl+A...),
    // which the tools would get as it is. Ctrl+Z at the line's start ends the input.
    wchar_t piece[512];
    int len = 0;
    bool refused = false;
    bool first = true;
    for (bool end = false; !end;) {
      DWORD n = 0;
      if (!ReadConsoleW(in, piece, 512, &n, nullptr) || n == 0 || (first && piece[0] == 0x1A)) {
        endOfInput(); // Ctrl+Z and Enter, or a closed console
      }
      first = false;
      n = static_cast<DWORD>(composeMarks(piece, static_cast<int>(n)));
      for (DWORD i = 0; i < n; ++i) {
        if (piece[i] == L'\n') {
          end = true;
          break;
        }
        if (piece[i] == L'\r') {
          continue;
        }
        int b = piece[i] < 0x20 || piece[i] == 0x7F ? -1 : consoleByte(piece[i]);
        if (b < 0) {
          refused = true;
        } else {
          const char c = static_cast<char>(b);
          keepLine(field, size, &len, &c, 1);
        }
      }
    }
    field[len] = '\0';
    SecureZeroMemory(piece, sizeof piece);
    lineOpen = false; // the console showed the line's end
    if (refused) {
      ::_putch(7);
    }
    return;
  }
  // No console: a file or a pipe, its lines as the answers rule gives them.
  wchar_t units[answerRoom];
  int len = 0;
  bool cut = false;
  int u = answerUnit();
  if (u == answerEnded) {
    endOfInput(); // Ctrl+Z, or the end of the file
  }
  for (; u != answerLineEnd && u != answerEnded; u = answerUnit()) {
    // Keep what fits; the rest of an overlong line is read and dropped.
    cut = cut || len == answerRoom;
    if (len < answerRoom) {
      units[len++] = static_cast<wchar_t>(u);
    }
  }
  int kept = 0;
  TextMark mark = answers.units.mark;
  if (mark != markUtf16le && mark != markUtf16be) {
    // Bytes: UTF-8 by the answers rule (answerIsUtf8), else the console's code page, or on a
    // UTF-8 console, which these bytes are not, the text's (850), as the stand-in reads them
    // on a UTF-8 terminal. To 850 as typed lines are, unless they are 850 or 437 already.
    unsigned char raw[answerRoom];
    for (int i = 0; i < len; ++i) {
      raw[i] = static_cast<unsigned char>(units[i]);
    }
    UINT console = consoleCodePage();
    UINT cp = answerIsUtf8(raw, &len, cut, mark) ? CP_UTF8
              : console == CP_UTF8               ? textCodePage()
                                                 : console;
    if (cp == textCodePage()) {
      keepLine(field, size, &kept, reinterpret_cast<char*>(raw), len);
      len = 0;
    } else {
      len = len > 0
                ? MultiByteToWideChar(cp, 0, reinterpret_cast<char*>(raw), len, units, answerRoom)
                : 0;
    }
    SecureZeroMemory(raw, sizeof raw);
  }
  len = composeMarks(units, len);
  for (int i = 0; i < len; ++i) {
    int b = consoleByte(units[i]);
    if (b >= 0) {
      const char c = static_cast<char>(b);
      keepLine(field, size, &kept, &c, 1);
    }
  }
  field[kept] = '\0';
  SecureZeroMemory(units, sizeof units);
}

void Sleep(unsigned long ms) {
  touchInput();
  std::fflush(stdout);
  ::Sleep(ms);
}

std::FILE* _popen(const char* program, const char* script, const char* option) {
  std::fflush(stdout);
  // Paths stay UTF-16: a folder name may hold what no console code page has. A Windows path
  // holds no quote, so quoting each whole is enough for cscript's parser.
  static wchar_t exe[MAX_PATH * 4];
  static wchar_t path[32768];
  static wchar_t line[32768 + MAX_PATH * 4 + 80];
  wchar_t flag[32];
  if (!systemProgram(program, exe, MAX_PATH * 4) || !besideExe(script, path, 32768) ||
      MultiByteToWideChar(CP_ACP, 0, option, -1, flag, 32) == 0) {
    notStarted(program, GetLastError());
    return nullptr;
  }
  if (_snwprintf(line, sizeof line / sizeof line[0], L"\"%ls\" \"%ls\" %ls", exe, path, flag) <=
      0) {
    notStarted(program, ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  // Only the write end is inherited, and the child's copy is the only one left open once it
  // runs: the read ends when cscript does.
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE readHandle = nullptr;
  HANDLE writeHandle = nullptr;
  if (!CreatePipe(&readHandle, &writeHandle, &sa, 0)) {
    pipeFailed(program, systemReason(GetLastError()));
    return nullptr;
  }
  Handle readEnd(readHandle, CloseHandle);
  Handle writeEnd(writeHandle, CloseHandle);
  if (!SetHandleInformation(readHandle, HANDLE_FLAG_INHERIT, 0)) {
    pipeFailed(program, systemReason(GetLastError()));
    return nullptr;
  }
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeHandle;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(exe, line, nullptr, nullptr, TRUE, 0, nullptr, systemFolder(), &si, &pi)) {
    notStarted(program, GetLastError());
    return nullptr;
  }
  CloseHandle(pi.hThread);
  writeEnd.reset(); // ours open, the read would never end
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(readHandle), _O_RDONLY | _O_TEXT);
  if (fd >= 0) {
    static_cast<void>(readEnd.release()); // the descriptor holds it
  }
  std::FILE* stream = fd >= 0 ? _fdopen(fd, "rt") : nullptr;
  if (stream == nullptr) {
    const char* why = std::strerror(errno);
    if (fd >= 0) {
      _close(fd); // closes the handle too
    }
    readEnd.reset(); // cscript's output ends nowhere: it is not left waiting
    waitFor(pi.hProcess);
    pipeFailed(program, why);
    return nullptr;
  }
  piped = pi.hProcess;
  return stream;
}

char* fgets(char* buffer, int size, std::FILE* stream) {
  return std::fgets(buffer, size, stream);
}

int _pclose(std::FILE* stream) {
  std::fclose(stream);
  int status = piped != nullptr ? waitFor(piped) : -1;
  piped = nullptr;
  return status;
}

int runTool(const char* program, const char* const* args, int count) {
  std::fflush(stdout);
  static wchar_t exe[MAX_PATH * 4];
  bool found = systemProgram(program, exe, MAX_PATH * 4);
  // The arguments, quoted so that the runtime's parser gives each back unchanged, converted
  // from the text's code page: CreateProcessA would read them as ANSI and turn the
  // password's "ä" (0x84 in code page 850) into "„".
  char line[8192] = "";
  bool fits = found;
  for (int i = 0; i < count && fits; ++i) {
    fits = quoteArg(args[i], line, sizeof line);
    if (!fits) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE); // longer than a command line we make
    }
  }
  static wchar_t wide[8192 + MAX_PATH * 4 + 4];
  int w = _snwprintf(wide, MAX_PATH * 4 + 4, L"\"%ls\" ", exe);
  int converted =
      fits && w > 0 ? MultiByteToWideChar(textCodePage(), 0, line, -1, wide + w, 8192) : 0;
  SecureZeroMemory(line, sizeof line);
  int status = -1;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (converted > 0 &&
      CreateProcessW(exe, wide, nullptr, nullptr, TRUE, 0, nullptr, systemFolder(), &si, &pi)) {
    CloseHandle(pi.hThread);
    status = waitFor(pi.hProcess);
  } else {
    notStarted(program, GetLastError());
  }
  SecureZeroMemory(wide, sizeof wide);
  return status;
}

void wipe(void* memory, std::size_t size) {
  SecureZeroMemory(memory, size);
}

} // namespace kon
