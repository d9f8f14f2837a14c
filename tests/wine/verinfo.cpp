// Reads back what Explorer's Properties page shows of a program: its version resource and its
// manifest, through the Windows API itself, printed as UTF-8 lines NAME=VALUE.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv);

namespace {

void line(const char* name, const wchar_t* value) {
  char utf8[1024];
  WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8, sizeof utf8, nullptr, nullptr);
  std::printf("%s=%s\n", name, utf8);
}

void version(const char* name, DWORD ms, DWORD ls) {
  std::printf("%s=%u.%u.%u.%u\n", name, static_cast<unsigned>(HIWORD(ms)),
              static_cast<unsigned>(LOWORD(ms)), static_cast<unsigned>(HIWORD(ls)),
              static_cast<unsigned>(LOWORD(ls)));
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    return 2;
  }
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(argv[1], &handle);
  static unsigned char info[65536];
  if (size == 0 || size > sizeof info || !GetFileVersionInfoW(argv[1], 0, size, info)) {
    std::printf("no version resource\n");
    return 1;
  }
  void* value = nullptr;
  UINT len = 0;
  if (VerQueryValueW(info, L"\\", &value, &len) && len >= sizeof(VS_FIXEDFILEINFO)) {
    const VS_FIXEDFILEINFO* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    version("FixedFileVersion", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    version("FixedProductVersion", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  }
  if (VerQueryValueW(info, L"\\VarFileInfo\\Translation", &value, &len) && len >= 4) {
    const WORD* pair = static_cast<const WORD*>(value);
    std::printf("Translation=%04x %04x\n", pair[0], pair[1]);
    const char* const names[] = {"FileDescription",  "FileVersion", "InternalName",
                                 "OriginalFilename", "ProductName", "ProductVersion"};
    for (const char* name : names) {
      wchar_t query[128];
      _snwprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%hs", pair[0], pair[1], name);
      if (VerQueryValueW(info, query, &value, &len)) {
        line(name, static_cast<const wchar_t*>(value));
      }
    }
  }
  HMODULE module =
      LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  HRSRC manifest =
      module != nullptr ? FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST) : nullptr;
  if (manifest != nullptr) {
    const char* text = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
    std::printf("Manifest=");
    std::fwrite(text, 1, SizeofResource(module, manifest), stdout);
    std::printf("\n");
  }
  return 0;
}
