// Stand-in for a Windows tool under wine: writes the argument vector that the C runtime parsed
// from its command line, as UTF-8, each argument NUL-terminated, to the next numbered file in
// %NLW_RECORD%, the raw command line (.cmdline) and the working directory (.cwd) beside it,
// then names itself on standard output (or what SAYS gives).
#include <windows.h>

#include <cstdio>
#include <cwchar>

#ifndef TOOL
#error TOOL names the tool
#endif

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
  wchar_t dir[1024];
  DWORD n = GetEnvironmentVariableW(L"NLW_RECORD", dir, 1024);
  if (n == 0 || n >= 1024) {
    return 9;
  }
  wchar_t pattern[1100];
  _snwprintf(pattern, 1100, L"%ls\\*", dir);
  int count = 0;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(pattern, &fd);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      count += std::wcschr(fd.cFileName, L'.') == nullptr; // argv files only
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  wchar_t path[1100];
  _snwprintf(path, 1100, L"%ls\\%02d-%ls", dir, count, TOOL);
  HANDLE f =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    return 9;
  }
  for (int i = 1; i < argc; ++i) {
    char utf8[4096];
    int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8, nullptr, nullptr);
    DWORD written = 0;
    if (len > 0) {
      WriteFile(f, utf8, static_cast<DWORD>(len), &written, nullptr); // with its NUL
    }
  }
  CloseHandle(f);
  _snwprintf(path, 1100, L"%ls\\%02d-%ls.cmdline", dir, count, TOOL);
  f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    return 9;
  }
  static char line[65536];
  int len =
      WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line, sizeof line, nullptr, nullptr);
  DWORD written = 0;
  if (len > 1) {
    WriteFile(f, line, static_cast<DWORD>(len - 1), &written, nullptr);
  }
  CloseHandle(f);
  // The working directory it was started in (.cwd).
  wchar_t cwd[1024];
  DWORD cwdLen = GetCurrentDirectoryW(1024, cwd);
  _snwprintf(path, 1100, L"%ls\\%02d-%ls.cwd", dir, count, TOOL);
  f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE || cwdLen == 0 || cwdLen >= 1024) {
    return 9;
  }
  len = WideCharToMultiByte(CP_UTF8, 0, cwd, -1, line, sizeof line, nullptr, nullptr);
  if (len > 1) {
    WriteFile(f, line, static_cast<DWORD>(len - 1), &written, nullptr);
  }
  CloseHandle(f);
#ifdef SAYS
  std::wprintf(L"%ls\n", SAYS); // a planted program's own answer
#else
  std::wprintf(L"[%ls]\n", TOOL);
#endif
  return 0;
}
