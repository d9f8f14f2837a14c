// Windows: the console and C runtime themselves, with the few things they get wrong mended.
#include "konsole.h"

#include "zeichen.h"

#include <conio.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// The code page the console reads keys in; the OEM code page where there is no console.
UINT inputCodePage() {
  UINT cp = GetConsoleCP();
  return cp != 0 ? cp : GetOEMCP();
}

// Finds program.exe or program.com in the absolute directories of PATH. The program's own
// folder and the working directory, which CreateProcess would search first, are not searched:
// a cmdkey.exe lying beside a downloaded copy of this program must not get the password.
bool findOnPath(const char* program, wchar_t* found, DWORD size) {
  static wchar_t path[32768];
  DWORD n = GetEnvironmentVariableW(L"PATH", path, 32768);
  if (n == 0 || n >= 32768) {
    return false;
  }
  wchar_t name[64];
  if (MultiByteToWideChar(CP_ACP, 0, program, -1, name, 64) == 0) {
    return false;
  }
  const wchar_t* const extensions[] = {L".exe", L".com"};
  for (wchar_t* next = path; next != nullptr;) {
    wchar_t* dir = next;
    next = std::wcschr(dir, L';');
    if (next != nullptr) {
      *next++ = L'\0';
    }
    std::size_t len = std::wcslen(dir);
    if (len >= 2 && dir[0] == L'"' && dir[len - 1] == L'"') {
      dir[len - 1] = L'\0';
      ++dir;
      len -= 2;
    }
    bool absolute = (len >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                    (len >= 2 && dir[0] == L'\\' && dir[1] == L'\\');
    if (!absolute) {
      continue;
    }
    for (const wchar_t* ext : extensions) {
      bool slash = dir[len - 1] == L'\\' || dir[len - 1] == L'/';
      int w = _snwprintf(found, size, L"%ls%ls%ls%ls", dir, slash ? L"" : L"\\", name, ext);
      if (w < 0 || static_cast<DWORD>(w) >= size) {
        continue;
      }
      DWORD attributes = GetFileAttributesW(found);
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return true;
      }
    }
  }
  return false;
}

[[noreturn]] void endOfInput() {
  std::fflush(stdout);
  std::exit(0);
}

} // namespace

namespace kon {

int _getch() {
  std::fflush(stdout);
  // Some runtimes hand bytes above 127 back sign-extended: 0x84 as -124.
  return ::_getch() & 0xFF;
}

int _putch(int c) {
  std::fflush(stdout);
  return ::_putch(c);
}

int _cputs(const char* text) {
  std::fflush(stdout);
  return ::_cputs(text);
}

int puts(const char* text) {
  return std::puts(text);
}

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vprintf(format, args);
  va_end(args);
  return n;
}

int putchar(int c) {
  int r = std::putchar(c);
  return std::fflush(stdout) == EOF ? EOF : r;
}

void gets(char* field, int size) {
  std::fflush(stdout);
  char piece[512];
  std::size_t len = 0;
  for (;;) {
    if (std::fgets(piece, sizeof piece, stdin) == nullptr) {
      endOfInput(); // Ctrl+Z and Enter, or a closed console
    }
    std::size_t n = std::strlen(piece);
    bool end = n > 0 && piece[n - 1] == '\n';
    if (end) {
      piece[--n] = '\0';
      if (n > 0 && piece[n - 1] == '\r') {
        piece[--n] = '\0';
      }
    }
    // Keep what fits; the rest of an overlong line is read and dropped.
    for (std::size_t i = 0; i < n && len + 1 < static_cast<std::size_t>(size); ++i) {
      field[len++] = piece[i];
    }
    if (end) {
      break;
    }
  }
  field[len] = '\0';
  SecureZeroMemory(piece, sizeof piece);
}

void Sleep(unsigned long ms) {
  std::fflush(stdout);
  ::Sleep(ms);
}

std::FILE* _popen(const char* command, const char* mode) {
  std::fflush(stdout);
  return ::_popen(command, mode);
}

char* fgets(char* buffer, int size, std::FILE* stream) {
  return std::fgets(buffer, size, stream);
}

int _pclose(std::FILE* stream) {
  return ::_pclose(stream);
}

int runTool(const char* program, const char* const* args, int count) {
  std::fflush(stdout);
  static wchar_t exe[MAX_PATH * 4];
  bool found = findOnPath(program, exe, MAX_PATH * 4);
  // The arguments, quoted so that the runtime's parser gives each back unchanged, converted
  // from the console's code page: CreateProcessA would read them as ANSI and turn the
  // password's "ä" (0x84 in code page 850) into "„".
  char line[8192] = "";
  bool fits = found;
  for (int i = 0; i < count && fits; ++i) {
    fits = quoteArg(args[i], line, sizeof line);
  }
  static wchar_t wide[8192 + MAX_PATH * 4 + 4];
  int w = _snwprintf(wide, MAX_PATH * 4 + 4, L"\"%ls\" ", exe);
  int converted =
      fits && w > 0 ? MultiByteToWideChar(inputCodePage(), 0, line, -1, wide + w, 8192) : 0;
  SecureZeroMemory(line, sizeof line);
  int status = -1;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (converted > 0 &&
      CreateProcessW(exe, wide, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) {
      status = static_cast<int>(code);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    std::fprintf(stderr, "netzlaufwerk: %s konnte nicht gestartet werden.\n", program);
  }
  SecureZeroMemory(wide, sizeof wide);
  return status;
}

void wipe(void* memory, std::size_t size) {
  SecureZeroMemory(memory, size);
}

} // namespace kon
