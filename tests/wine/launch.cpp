// Starts a program as a test needs it, and gives back its exit code:
//     launch [/cp CODEPAGE] [/unset NAME]... PROGRAM
// /cp sets the console's input and output code page first, as chcp would; /unset takes a
// variable out of the environment the program inherits.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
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
    } else {
      return 90;
    }
  }
  if (i != argc - 1) {
    return 90;
  }
  static wchar_t line[32768];
  _snwprintf(line, 32768, L"\"%ls\"", argv[i]);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(argv[i], line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return 92;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 93;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
