// Starts a program as a test needs it, and gives back its exit code:
//     launch [/cp CODEPAGE] [/unset NAME] [/stdin FILE] [/pipe FILE] [/events DIR]... PROGRAM
// /cp sets the console's input and output code page first, as chcp would; /unset takes a
// variable out of the environment the program inherits; /stdin gives it a file as standard
// input, /pipe the file's bytes through a pipe, as a command processor's "<" and "|" would.
// The console stays the program's own, so its keys still come from the terminal.
// /events: while the program runs, each file DIR\1, DIR\2... as it appears holds console key
// events, written into the console's input as a keyboard or the console host would give them:
// one a line, "d" (down) or "u" (up), then the virtual-key code, the character (UTF-16) and
// the control-key state, in hex.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv);

namespace {

// A pipe's read end that holds the file's bytes and then ends; the file is small.
HANDLE pipeOf(const wchar_t* path, SECURITY_ATTRIBUTES* sa) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    return INVALID_HANDLE_VALUE;
  }
  static char bytes[4096];
  DWORD n = 0;
  BOOL read = ReadFile(f, bytes, sizeof bytes, &n, nullptr);
  CloseHandle(f);
  HANDLE readEnd = INVALID_HANDLE_VALUE;
  HANDLE writeEnd = INVALID_HANDLE_VALUE;
  if (!read || !CreatePipe(&readEnd, &writeEnd, sa, sizeof bytes)) {
    return INVALID_HANDLE_VALUE;
  }
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  DWORD written = 0;
  WriteFile(writeEnd, bytes, n, &written, nullptr);
  CloseHandle(writeEnd);
  return written == n ? readEnd : INVALID_HANDLE_VALUE;
}

// Writes the key events of the file into the console's input; false if it cannot be read.
bool feedEvents(const wchar_t* path) {
  FILE* f = _wfopen(path, L"r");
  if (f == nullptr) {
    return false;
  }
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  bool ok = in != INVALID_HANDLE_VALUE;
  char kind = 0;
  unsigned vk = 0;
  unsigned ch = 0;
  unsigned long state = 0;
  while (ok && std::fscanf(f, " %c %x %x %lx", &kind, &vk, &ch, &state) == 4) {
    INPUT_RECORD r = {};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = kind == 'd';
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = static_cast<WORD>(vk);
    r.Event.KeyEvent.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    r.Event.KeyEvent.uChar.UnicodeChar = static_cast<WCHAR>(ch);
    r.Event.KeyEvent.dwControlKeyState = state;
    DWORD written = 0;
    ok = (kind == 'd' || kind == 'u') && WriteConsoleInputW(in, &r, 1, &written) && written == 1;
  }
  ok = ok && std::feof(f);
  std::fclose(f);
  if (in != INVALID_HANDLE_VALUE) {
    CloseHandle(in);
  }
  return ok;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  const wchar_t* events = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == L'/'; i += 2) {
    if (i + 1 >= argc) {
      return 90;
    }
    if (std::wcscmp(argv[i], L"/cp") == 0) {
      UINT cp = static_cast<UINT>(std::wcstoul(argv[i + 1], nullptr, 10));
      if (!SetConsoleCP(cp) || !SetConsoleOutputCP(cp) || GetConsoleCP() != cp) {
        return 91;
      }
    } else if (std::wcscmp(argv[i], L"/unset") == 0) {
      SetEnvironmentVariableW(argv[i + 1], nullptr);
    } else if (std::wcscmp(argv[i], L"/stdin") == 0 || std::wcscmp(argv[i], L"/pipe") == 0) {
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = argv[i][1] == L's' ? CreateFileW(argv[i + 1], GENERIC_READ, FILE_SHARE_READ,
                                                      &sa, OPEN_EXISTING, 0, nullptr)
                                        : pipeOf(argv[i + 1], &sa);
      si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
      si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
      if (si.hStdInput == INVALID_HANDLE_VALUE) {
        return 94;
      }
    } else if (std::wcscmp(argv[i], L"/events") == 0) {
      events = argv[i + 1];
    } else {
      return 90;
    }
  }
  if (i != argc - 1) {
    return 90;
  }
  static wchar_t line[32768];
  _snwprintf(line, 32768, L"\"%ls\"", argv[i]);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(argv[i], line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return 92;
  }
  if (si.hStdInput != nullptr) {
    CloseHandle(si.hStdInput); // the program holds its own copy
  }
  // The next file of events, looked for while the program runs; the test writes each whole
  // under another name and renames it.
  for (int next = 1; events != nullptr && WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT;) {
    wchar_t path[1024];
    _snwprintf(path, 1024, L"%ls\\%d", events, next);
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
      if (!feedEvents(path)) {
        TerminateProcess(pi.hProcess, 95);
      }
      ++next;
    }
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 93;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
